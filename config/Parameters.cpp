#include "config/Parameters.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <json/value.h>
#include <boost/lexical_cast.hpp>

std::atomic<uint64_t> ParameterData::mNumInstances{0};

const std::string Parameter::EmptyStr;
const std::string Parameter::GlobalParameterDomain = "GLOBAL";
const ParameterRule Parameter::EmptyRule;

ParameterData::ParameterData() { ++mNumInstances; }

ParameterData::ParameterData(const ParameterData& other) :
    mOldValue(other.mOldValue),
    mValue(other.mValue),
    mCaption(other.mCaption),
    mDescription(other.mDescription),
    mRule(other.mRule)
{
  ++mNumInstances;
}

ParameterData& ParameterData::operator=(const ParameterData& other)
{
  if (this == &other) return *this;
  // Listeners are never copied: a record's listeners are the handles on that record, and a
  // copied pointer would outlive the handle that registered it. The edit state stays too:
  // a batch belongs to the handles of this record, and a copied open batch would hold back
  // every later notification with nobody left to close it.
  {
    ScopedLock lock(mListeners);
    mOldValue = other.mOldValue;
    mValue = other.mValue;
  }
  mCaption = other.mCaption;
  mDescription = other.mDescription;
  mRule = other.mRule;
  return *this;
}

ParameterData::~ParameterData() { --mNumInstances; }

void ParameterData::AddListener(ParamChangeListener* listener)
{
  ScopedLock lock(mListeners);
  mListeners->push_back(listener);
}

void ParameterData::RemoveListener(ParamChangeListener* listener)
{
  ScopedLock lock(mListeners);
  auto found = std::find(mListeners->begin(), mListeners->end(), listener);
  if (found != mListeners->end()) mListeners->erase(found);
}

bool ParameterData::FindListener(ParamChangeListener* listener) const
{
  ScopedLock lock(mListeners);
  return std::find(mListeners->begin(), mListeners->end(), listener) != mListeners->end();
}

void ParameterData::ClearAllListeners()
{
  ScopedLock lock(mListeners);
  mListeners->clear();
}

size_t ParameterData::NumListeners() const
{
  ScopedLock lock(mListeners);
  return mListeners->size();
}

void ParameterData::NotifyListeners(int changeFlags)
{
  // The lock stays held through the calls, so a handle destroyed on another thread waits
  // for them. A listener may remove itself or others on this thread (the mutex is
  // recursive), so the calls go through a snapshot and skip whoever left meanwhile.
  ScopedLock lock(mListeners);
  const std::vector<ParamChangeListener*> snapshot = *mListeners;
  for (ParamChangeListener* listener : snapshot) {
    if (std::find(mListeners->begin(), mListeners->end(), listener) == mListeners->end()) continue;
    listener->OnValueChanged(changeFlags);
  }
}

void ParameterData::Changed(int changeFlags)
{
  if (changeFlags == 0) return;
  if (mEditFlags < 0)
    NotifyListeners(changeFlags);
  else
    mEditFlags |= changeFlags;
}

void ParameterData::BeginEdit() { mEditFlags = 0; }

int ParameterData::EndEdit()
{
  const int flags = mEditFlags;
  mEditFlags = -1;
  if (flags > 0) NotifyListeners(flags);
  return flags > 0 ? flags : 0;
}

int ParameterData::Compare(const ParameterData& other) const
{
  int flags = 0;
  if (mValue != other.mValue) flags |= ParamChangedValue;
  if (mCaption != other.mCaption) flags |= ParamChangedCaption;
  if (mDescription != other.mDescription) flags |= ParamChangedDescription;
  if (static_cast<bool>(mRule) != static_cast<bool>(other.mRule)) flags |= ParamChangedRule;
  return flags;
}

Parameter::Parameter() = default;

Parameter::Parameter(const std::string& rawDomain) : mRawDomain(rawDomain) {}

Parameter::Parameter(const Parameter& other) : mRawDomain(other.mRawDomain), mEditDepth(other.mEditDepth)
{
  SetData(other.mData);
}

Parameter::~Parameter()
{
  if (mData) mData->RemoveListener(this);
}

Parameter& Parameter::operator=(const Parameter& other)
{
  // A handle that may hold no data keeps its domain too: it stays what every miss returns.
  if (this == &other || !MayHoldData()) return *this;
  mRawDomain = other.mRawDomain;
  SetData(other.mData);
  return *this;
}

Parameter& Parameter::operator=(const ParameterData& source)
{
  mChanges = 0;
  if (mData) {
    if (mEditDepth > 0) CloseBatchOnSwitch();
  } else {
    Instantiate();
    if (!mData) return *this;
  }
  // Kept alive here: a listener called below may switch this handle to other data.
  const std::shared_ptr<ParameterData> data = mData;
  data->RemoveListener(this);
  const int flags = data->Compare(source);
  *data = source;
  data->AddListener(this);
  data->Changed(flags);
  return *this;
}

bool Parameter::IsNull() const { return !mData; }

void Parameter::Raise(int changeFlags)
{
  if (!mData || changeFlags == 0) return;
  const std::shared_ptr<ParameterData> data = mData;
  data->Changed(changeFlags);
  mChanges |= static_cast<uint32_t>(changeFlags);
}

void Parameter::SetValue(const std::string& value)
{
  int flags = 0;
  if (IsNull()) {
    Instantiate();
    if (!mData) return;
    {
      ScopedLock lock(mData->mListeners);
      mData->mOldValue = value;
      mData->mValue = value;
    }
    flags = ParamChangedAll;
  } else {
    if (Value() == value) return;
    if (!IsValueOK(value)) return;
    ScopedLock lock(mData->mListeners);
    mData->mValue = value;
    flags = ParamChangedValue;
  }
  Raise(flags);
}

std::string Parameter::Value() const
{
  if (!mData) return EmptyStr;
  ScopedLock lock(mData->mListeners);
  return mData->mValue;
}

const std::string& Parameter::Caption() const { return mData ? mData->mCaption : EmptyStr; }

const std::string& Parameter::Description() const { return mData ? mData->mDescription : EmptyStr; }

const ParameterRule& Parameter::Rule() const { return mData ? mData->mRule : EmptyRule; }

const std::string& Parameter::OldValue() const { return mData ? mData->mOldValue : EmptyStr; }

void Parameter::SetCaption(const std::string& caption)
{
  if (!mData || mData->mCaption == caption) return;
  mData->mCaption = caption;
  Raise(ParamChangedCaption);
}

void Parameter::SetDescription(const std::string& description)
{
  if (!mData || mData->mDescription == description) return;
  mData->mDescription = description;
  Raise(ParamChangedDescription);
}

void Parameter::SetRule(const ParameterRule& rule)
{
  if (!mData) return;
  if (static_cast<bool>(rule) == static_cast<bool>(mData->mRule)) return;
  mData->mRule = rule;
  Raise(ParamChangedRule);
}

void Parameter::BeginEdit()
{
  // A batch that another handle of the record already opened is joined, not restarted:
  // restarting it would drop the flags collected so far.
  if (mEditDepth == 0 && mData && !mData->IsEditing()) mData->BeginEdit();
  ++mEditDepth;
}

int Parameter::EndEdit()
{
  const int32_t depth = mEditDepth--;
  if (depth <= 0) {
    mEditDepth = 0;
    return 0;
  }
  if (depth != 1) return 0;

  const int switched = mSwitchFlags;
  mSwitchFlags = 0;
  if (!mData) return 0;
  const std::shared_ptr<ParameterData> data = mData;
  if (data->IsEditing()) {
    const int flags = data->EndEdit();
    mChanges |= static_cast<uint32_t>(flags);
    return flags;
  }
  // No batch is open: another handle closed it first, or this handle switched records
  // inside its batch. A switch is told to this handle now, as it would have been outside
  // a batch.
  if (switched != 0) {
    OnValueChanged(switched);
    mChanges |= static_cast<uint32_t>(switched);
  }
  return switched;
}

void Parameter::CloseBatchOnSwitch()
{
  const std::shared_ptr<ParameterData> data = mData;
  if (data->IsEditing()) data->EndEdit();
}

int Parameter::SetData(const std::shared_ptr<ParameterData>& data)
{
  if (data == mData) return 0;
  if (data && !MayHoldData()) return 0;

  if (mData && mEditDepth > 0)
    CloseBatchOnSwitch();
  else if (!mData && mEditDepth > 0 && data && !data->IsEditing())
    data->BeginEdit();

  const int flags = (!data || !mData) ? ParamChangedAll : mData->Compare(*data);
  // The previous record stays alive until the switch is complete.
  const std::shared_ptr<ParameterData> previous = mData;
  if (previous) previous->RemoveListener(this);
  mData = data;
  if (mData) {
    mData->AddListener(this);
    if (mEditDepth == 0)
      OnValueChanged(flags);
    else
      mSwitchFlags |= flags;
  }
  mChanges |= static_cast<uint32_t>(flags);
  return flags;
}

int Parameter::StealFrom(const Parameter& other) { return SetData(other.mData); }

int Parameter::CopyFrom(const Parameter& other)
{
  // Copies first: other may be this very handle or share its record.
  const std::string value = other.Value();
  const std::string description = other.Description();
  const std::string caption = other.Caption();
  const ParameterRule rule = other.Rule();
  BeginEdit();
  SetValue(value);
  SetDescription(description);
  SetCaption(caption);
  SetRule(rule);
  return EndEdit();
}

void Parameter::Instantiate() { SetData(std::make_shared<ParameterData>()); }

int Parameter::Clear() { return SetData(nullptr); }

void Parameter::DropData()
{
  if (!mData) return;
  mData->RemoveListener(this);
  mData.reset();
}

ParameterDomain Parameter::Domain(const std::string& ownID) const
{
  if (mRawDomain == GlobalParameterDomain) return ParameterDomainGlobal;
  if (mRawDomain == ownID) return ParameterDomainOwnID;
  if (mRawDomain.empty()) return ParameterDomainCache;
  if (mRawDomain.find('_') != std::string::npos) return ParameterDomainOtherID;
  return ParameterDomainGroup;
}

int64_t Parameter::IsRestricted(long mask) const { return Rule().restrictions & static_cast<int64_t>(mask); }

namespace
{
// Stream extraction: leading blanks skipped, text after the number ignored; no number or
// a number out of range gives false.
bool ReadLeadingInteger(const std::string& text, int64_t& number)
{
  std::istringstream in(text);
  number = 0;
  in >> number;
  return !in.fail();
}

// Single precision, as the value has always been read; false when nothing converts or the
// number is out of range.
bool ReadLeadingFloat(const std::string& text, double& number)
{
  try {
    number = static_cast<double>(std::stof(text));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

int64_t Parameter::AsInteger(long defaultValue) const
{
  const std::string value = Value();
  if (value.empty()) return defaultValue;
  try {
    int64_t number = 0;
    return ReadLeadingInteger(value, number) ? number : 0;
  } catch (const std::exception&) {
    return defaultValue;
  }
}

double Parameter::AsFloat(double defaultValue) const
{
  const std::string value = Value();
  if (value.empty()) return defaultValue;
  double number = 0.0;
  return ReadLeadingFloat(value, number) ? number : defaultValue;
}

bool Parameter::AsBoolean(bool defaultValue) const { return AsInteger(defaultValue ? 1 : 0) != 0; }

bool Parameter::IsInteger() const
{
  int64_t number = 0;
  return boost::conversion::try_lexical_convert(Value(), number);
}

bool Parameter::IsDouble() const
{
  double number = 0.0;
  return boost::conversion::try_lexical_convert(Value(), number);
}

bool Parameter::IsValueOK(const std::string& value) const
{
  const ParameterLimits& limits = Rule().limits;
  if (limits.IsEmpty()) return true;
  const Json::Value candidate(value);
  return limits.TestNoThrow(candidate, Json::Value()) == candidate;
}

std::string Parameter::LimitValueAsString(const std::string& value) const
{
  const ParameterLimits& limits = Rule().limits;
  if (limits.IsEmpty()) return value;

  if (IsInteger()) {
    int64_t number = 0;
    try {
      if (!ReadLeadingInteger(Value(), number)) return value;
    } catch (const std::exception&) {
      return value;
    }
    const Json::Value result = limits.TestNoThrow(Json::Value(static_cast<Json::Int64>(number)), Json::Value());
    if (result.isNull()) return value;
    int64_t limited = 0;
    if (!jsonlimits::ReadInt64(result, limited)) return value;
    return std::to_string(limited);
  }
  if (IsDouble()) {
    double number = 0.0;
    if (!ReadLeadingFloat(Value(), number)) return value;
    const Json::Value result = limits.TestNoThrow(Json::Value(number), Json::Value());
    if (result.isNull() || !result.isConvertibleTo(Json::realValue)) return value;
    // "%f" of the largest double needs a little over 300 characters.
    char text[512];
    std::snprintf(text, sizeof(text), "%f", result.asDouble());
    return text;
  }
  const Json::Value result = limits.TestNoThrow(Json::Value(value), Json::Value());
  if (result.isNull() || !result.isString()) return value;
  return result.asString();
}

void Parameter::UpdateOldValue()
{
  bool updated = false;
  if (mData) {
    ScopedLock lock(mData->mListeners);
    updated = mData->mOldValue != mData->mValue;
    if (updated) mData->mOldValue = mData->mValue;
  }
  if (updated) Raise(ParamChangedOldValue);
  mChanges = 0;
}

void Parameter::Reset()
{
  if (mData) SetValue(std::string(OldValue()));
  mChanges = 0;
}

bool Parameter::Modified() const
{
  if (!mData) return false;
  ScopedLock lock(mData->mListeners);
  return mData->mOldValue != mData->mValue;
}
