#pragma once

// A parameter is a named setting's value as text, with a caption, a description, a
// restriction rule and the last saved ("old") value. The record (ParameterData) is shared:
// a Parameter is a handle on it, so copies of a handle, and application parameters bound
// to one another, see and change one value. Every handle is a listener of its record and
// hears which items changed, as a mask of change flags:
//   1 value, 2 caption, 4 description, 8 rule, 16 old value brought up to the value,
//   31 everything (the handle gained its data).
// Changes can be batched: between BeginEdit and EndEdit the flags are collected on the
// record and delivered once, at the outermost EndEdit.
//
// Threads: a record's recursive mutex guards its listener list and its value and old value
// (so Value() and the readers built on it may run on any thread while another sets the
// value). Listeners are called with it held, so a listener may touch the same record again,
// and a handle being destroyed on another thread waits until the call is over. The caption,
// description, rule and edit state are not guarded here: whoever shares a parameter between
// threads holds a lock of its own around changes (an application parameter holds its own).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/RestrictionRules.h"
#include "ground/Lockable.h"

// Domain bits; masks of them select where a lookup may search.
enum ParameterDomain : int
{
  ParameterDomainNone = 0,
  // Lives only in memory.
  ParameterDomainCache = 1,
  // "GLOBAL".
  ParameterDomainGlobal = 2,
  // The group part of an ID (the text before its first "_").
  ParameterDomainGroup = 4,
  // The application's own ID.
  ParameterDomainOwnID = 8,
  // Some other ID.
  ParameterDomainOtherID = 16,
};

// Change flags of a parameter.
enum ParameterChangeFlags : int
{
  ParamChangedValue = 1,
  ParamChangedCaption = 2,
  ParamChangedDescription = 4,
  ParamChangedRule = 8,
  ParamChangedOldValue = 16,
  ParamChangedAll = 31,
};

class ParamChangeListener
{
 public:
  virtual void OnValueChanged(int changeFlags) {}
  virtual ~ParamChangeListener() = default;
};

// The shared record behind parameter handles.
class ParameterData
{
 public:
  ParameterData();
  // Copies the contents (value, old value, caption, description, rule); the listeners and
  // the edit state stay with their own record.
  ParameterData(const ParameterData& other);
  ParameterData& operator=(const ParameterData& other);
  virtual ~ParameterData();

  void AddListener(ParamChangeListener* listener);
  void RemoveListener(ParamChangeListener* listener);
  // True when the listener is registered (FindListener of the original interface).
  bool FindListener(ParamChangeListener* listener) const;
  void ClearAllListeners();
  size_t NumListeners() const;

  // Delivers the flags to every listener, or collects them while a batch is open; 0 does nothing.
  void Changed(int changeFlags);
  void BeginEdit();
  // Closes the batch; the collected flags (when not 0) go to every listener and are returned.
  int EndEdit();
  bool IsEditing() const { return mEditFlags >= 0; }

  // 1 values differ, 2 captions differ, 4 descriptions differ, 8 exactly one rule is set.
  int Compare(const ParameterData& other) const;

  const ParameterRule& Rule() const { return mRule; }
  // No notification.
  void SetRule(const ParameterRule& rule) { mRule = rule; }

  static uint64_t GetNumInstances() { return mNumInstances.load(); }

 private:
  friend class Parameter;

  // Calls every registered listener; the caller does not hold the listener lock.
  void NotifyListeners(int changeFlags);

  // Listener pointers (not owned), in registration order; its mutex also guards mValue and
  // mOldValue. Nothing else is taken while it is held except by the listeners it calls.
  ThreadSafeProperty<std::vector<ParamChangeListener*>, std::recursive_mutex> mListeners;
  // -1: no batch open; otherwise the OR of the flags raised since the batch opened.
  int32_t mEditFlags = -1;
  std::string mOldValue;
  std::string mValue;
  std::string mCaption;
  std::string mDescription;
  ParameterRule mRule;

  static std::atomic<uint64_t> mNumInstances;
};

// A handle on a shared ParameterData; a handle without data is a null parameter.
class Parameter : public ParamChangeListener
{
 public:
  static const std::string EmptyStr;
  static const std::string GlobalParameterDomain;
  static const ParameterRule EmptyRule;

  Parameter();
  explicit Parameter(const std::string& rawDomain);
  // Shares the other's data and takes its raw domain and edit depth.
  Parameter(const Parameter& other);
  ~Parameter() override;

  Parameter& operator=(const Parameter& other);
  // Copies the record's contents into this handle's own data (made when there is none).
  Parameter& operator=(const ParameterData& data);

  virtual bool IsNull() const;
  // Creates the data on a null parameter; a text the rule's limits refuse changes nothing.
  virtual void SetValue(const std::string& value);

  std::string Value() const;
  std::string AsString() const { return Value(); }
  const std::string& Caption() const;
  const std::string& Description() const;
  const ParameterRule& Rule() const;
  const std::string& OldValue() const;
  const std::string& GetRawDomain() const { return mRawDomain; }

  void SetCaption(const std::string& caption);
  void SetDescription(const std::string& description);
  // Stores the rule only when exactly one of it and the stored rule is set: a set rule is
  // never replaced by another set rule, only cleared.
  void SetRule(const ParameterRule& rule);

  void BeginEdit();
  int EndEdit();

  int SetData(const std::shared_ptr<ParameterData>& data);
  int StealFrom(const Parameter& other);
  int CopyFrom(const Parameter& other);
  void Instantiate();
  int Clear();

  // ownID: the application's own ID. Gives one ParameterDomain bit.
  ParameterDomain Domain(const std::string& ownID) const;
  int64_t IsRestricted(long mask) const;

  int64_t AsInteger(long defaultValue) const;
  double AsFloat(double defaultValue) const;
  bool AsBoolean(bool defaultValue) const;
  bool IsInteger() const;
  bool IsDouble() const;

  bool IsValueOK(const std::string& value) const;
  std::string LimitValueAsString(const std::string& value) const;

  void UpdateOldValue();
  void Reset();
  bool Modified() const;
  int Changes() const { return static_cast<int>(mChanges); }

 protected:
  // False for a handle that must never hold a value (the shared null parameter); SetData
  // then refuses every record.
  virtual bool MayHoldData() const { return true; }
  // Leaves the record without telling anyone; the handle becomes null.
  void DropData();
  bool HasData() const { return mData != nullptr; }

 private:
  // Raises flags on the record (delivered now or collected by the open batch) and records
  // them on this handle.
  void Raise(int changeFlags);
  // Closes the open batch of the current record (only when this handle is inside one).
  void CloseBatchOnSwitch();

  std::string mRawDomain;
  int32_t mEditDepth = 0;
  uint32_t mChanges = 0;
  // Flags of data switches made inside this handle's batch; the outermost EndEdit tells the
  // handle of them when no batch is open on its new record.
  int32_t mSwitchFlags = 0;
  std::shared_ptr<ParameterData> mData;
};
