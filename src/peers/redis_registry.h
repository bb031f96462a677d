#pragma once
// The registry shared through Redis by several rendezvous servers. Each server keeps its own
// DVRs in memory as well (and serves them from there alone while Redis cannot be reached);
// in Redis one hash per name, under a hash tag of its own so a cluster keeps a DVR's keys in
// one slot, lives for `ttl_ms` unless the server holding the connection refreshes it. A
// server that dies loses only its connections: its names expire, and a DVR that registers
// again at another server, with the same lookup password, takes its name over at once.
// Servers reach each other on a channel each (publish/subscribe) for the punch between a
// side connected to each. Passwords are kept in Redis only as a salted SHA-256.
//
// All Redis I/O runs on two threads of its own (commands, and the subscription), behind
// bounded queues with time-outs; the calls of Registry never wait on it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "peers/memory_registry.h"
#include "peers/registry.h"

struct redisContext;

namespace strova::peers {

struct RedisRegistryOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 6379;
  uint32_t db = 0;
  std::string key_prefix = "strova";
  uint32_t ttl_ms = 30000;             // an online name not refreshed this long is gone
  uint32_t refresh_ms = 0;             // how often the owner refreshes (0: a third of ttl_ms)
  uint32_t offline_keep_ms = 3600000;  // an offline name answers 22 this long, then 21
  uint32_t timeout_ms = 1000;          // for connecting and for each command
  uint32_t reconnect_ms = 1000;        // between attempts while Redis cannot be reached
  size_t max_registrations = 4096;     // names in this server's memory
  size_t max_queued = 65536;           // requests, and answers, waiting at once
};

// "redis://HOST:PORT[/DB]" (PORT default 6379, DB default 0). False with `error` otherwise;
// a password in the URL is refused, since the command line is readable by every user.
bool ParseRegistryUrl(const std::string& url, RedisRegistryOptions* options, std::string* error);

class RedisRegistry : public Registry {
 public:
  explicit RedisRegistry(const RedisRegistryOptions& options);
  // Stops the threads. Leaves the names in Redis to expire, as a server that died would.
  ~RedisRegistry() override;
  RedisRegistry(const RedisRegistry&) = delete;
  RedisRegistry& operator=(const RedisRegistry&) = delete;

  // Starts the threads; they connect (and connect again) by themselves. Without threads to
  // be had it says so (through Poll) and stays this server's memory alone.
  void Start();
  void Stop();
  // Connected with the subscription in place: other servers' messages reach this one.
  bool Ready() const { return commands_up_.load() && subscribed_.load(); }
  // This server's identifier in the group (random, new on each start).
  const std::string& server_id() const { return server_id_; }

  std::optional<ClaimOutcome> Claim(uint64_t token, const RegistryEntry& entry,
                                    const std::string& password, bool may_add) override;
  void Update(const RegistryEntry& entry) override;
  bool SetOffline(const std::string& name, const WireAddress& address) override;
  std::optional<LookupOutcome> Lookup(uint64_t token, const std::string& name,
                                      const std::string& password, bool check_password) override;
  bool Send(const std::string& server, const ServerMessage& message) override;
  void Poll(RegistryEvents& events) override;
  size_t Count() const override { return local_.Count(); }
  size_t OnlineCount() const override { return local_.OnlineCount(); }

 private:
  struct Request {
    enum class Kind : uint8_t { kClaim, kUpdate, kOffline, kLookup, kPublish };
    Kind kind = Kind::kLookup;
    uint64_t token = 0;
    std::string name;
    std::string password;
    bool check_password = true;
    RegistryEntry entry;
    LookupFound fallback = LookupFound::kUnknown;  // what memory knows, if Redis cannot say
    std::string channel;
    std::string payload;
    // kPublish of a punch request: to whom, and what, so that nobody listening ends it.
    std::string server;
    ServerMessage message;
  };
  struct Answer {
    enum class Kind : uint8_t { kClaimed, kLookedUp, kMessage, kNameLost, kLog };
    Kind kind = Kind::kLog;
    ClaimOutcome claim;
    LookupOutcome lookup;
    ServerMessage message;
    std::string text;  // kNameLost: the name; kLog: the line
  };
  // A name this server holds in Redis: what the refresh writes again.
  struct Owned {
    RegistryEntry entry;
    std::string salt;
    std::string digest;
    // Written to Redis; false when claimed while Redis could not be reached.
    bool in_redis = false;
  };
  enum class RedisClaim : uint8_t { kClaimed, kTaken, kFailed };
  struct PendingClaim {
    WireAddress address;
    std::string forgotten;
  };

  bool Enqueue(Request request);
  void PushAnswer(Answer answer);
  void Log(const std::string& line);

  // The command thread and what it does.
  void RunCommands();
  bool Connect();
  void Disconnect(const char* why);
  void Execute(Request& request);
  void ExecuteClaim(Request& request);
  void ExecuteLookup(Request& request);
  // Writes `owned` as ours. `password` (null: none) lets a live name of another server be
  // taken over when it matches; without, such a name stays where it is.
  RedisClaim ClaimInRedis(const Owned& owned, const std::string* password);
  // Rewrites a name of ours (only while it is ours): 1 written, 0 another server's, -1 failed.
  int WriteOwned(const Owned& owned, bool online);
  void LoseName(const std::string& name);
  void RefreshSome(size_t count);

  // The subscription thread.
  void RunSubscription();

  std::string NameKey(const std::string& name) const;
  std::string ChannelOf(const std::string& server) const;

  const RedisRegistryOptions options_;
  const std::string server_id_;
  MemoryRegistry local_;  // the caller's thread only
  std::unordered_map<uint64_t, PendingClaim> pending_claims_;  // the caller's thread only

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> requests_;
  std::deque<Answer> answers_;
  bool stopping_ = false;
  size_t dropped_answers_ = 0;

  std::atomic<bool> commands_up_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> stop_subscription_{false};
  std::thread commands_;
  std::thread subscription_;

  // The command thread's own.
  ::redisContext* context_ = nullptr;
  std::string claim_script_;  // the scripts' digests on this connection
  std::string keep_script_;
  std::unordered_map<std::string, Owned> owned_;
  std::deque<std::string> refresh_queue_;
  bool reported_down_ = false;
};

}  // namespace strova::peers
