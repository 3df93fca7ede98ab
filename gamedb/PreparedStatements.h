#pragma once

// Prepared statements that a database job keeps on its connection and runs again in later
// jobs. Preparing is a round trip to the server per statement; a money job that prepares
// its few statements once runs about twice as fast as one that prepares them on every run.
//
// A job declares its statements as one set: a class that holds the values its statements
// bind (use and into refer to them, so the set never moves) and the statements, prepared
// by its constructor from the connection's session:
//
//   struct DebitStatements
//   {
//     explicit DebitStatements(soci::session& sql)
//       : debit((sql.prepare << "select RESULT from DEC_DIGITAL_CNT(?,?,?,?)",
//                soci::use(client), soci::use(counter), soci::use(amount), soci::use(flag),
//                soci::into(result)))
//     {}
//     std::string client;
//     int counter = 0;
//     long long amount = 0;
//     int flag = 0;
//     int result = 0;
//     soci::statement debit;
//   };
//
//   auto& st = srv->CachedStatements<DebitStatements>();  // prepared on first use only
//   st.client = key; st.counter = 12; st.amount = 500; st.flag = 0;
//   st.debit.execute(/*withDataExchange=*/true);
//
// The cache holds one set of each class per connection. A set stays valid across
// transactions, commits, rollbacks and re-runs of the job; it is dropped with the
// connection (closing or reconnecting it) and when the connection is lost, so the next use
// prepares it anew. A set whose constructor throws is not kept.
//
// Threads: a connection and its cache are used by one thread at a time, the database
// module's DB thread; nothing here takes a lock.

#include <cstddef>
#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>

namespace soci
{
class session;
}

namespace gamedb
{
class PreparedStatementCache
{
 public:
  PreparedStatementCache() = default;
  PreparedStatementCache(const PreparedStatementCache&) = delete;
  PreparedStatementCache& operator=(const PreparedStatementCache&) = delete;

  // The set of class T for this session: made with T(sql) on first use, then the same.
  template <typename T>
  T& Get(soci::session& sql)
  {
    const std::type_index key(typeid(T));
    const auto found = entries.find(key);
    if (found != entries.end()) return static_cast<Entry<T>&>(*found->second).value;
    auto made = std::make_unique<Entry<T>>(sql);
    T& value = made->value;
    entries.emplace(key, std::move(made));
    return value;
  }

  template <typename T>
  bool Has() const
  {
    return entries.count(std::type_index(typeid(T))) > 0;
  }

  // Drops the set of class T (its statements are freed); the next Get prepares it again.
  template <typename T>
  void Drop()
  {
    entries.erase(std::type_index(typeid(T)));
  }

  // Drops every set. The sets' statements must go before the session they were prepared on.
  void Clear() { entries.clear(); }
  std::size_t Size() const { return entries.size(); }

 private:
  struct IEntry
  {
    virtual ~IEntry() = default;
  };
  template <typename T>
  struct Entry final : IEntry
  {
    explicit Entry(soci::session& sql) : value(sql) {}
    T value;
  };

  std::map<std::type_index, std::unique_ptr<IEntry>> entries;
};
}  // namespace gamedb
