/*
 * Shares registered names among several servers through Redis, while an in-memory registry keeps
 * this server's own names usable when Redis is away. The caller's methods ask local_ first and
 * then queue a Request; the command thread executes it and queues an Answer, which Poll turns into
 * an event. A second thread listens on this server's channel and queues Answers too. The mutex
 * guards both queues, stopping_ and the drop counter. context_, owned_ and refresh_queue_ belong
 * to the command thread, local_ and pending_claims_ to the caller's.
 */
#include "peers/redis_registry.h"

#include <hiredis/hiredis.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "peers/config_file.h"
#include "peers/server_message_codec.h"

namespace strova::peers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSaltBytes = 16;
constexpr size_t kRefreshChunk = 256;  // names refreshed between two batches of requests
constexpr size_t kRequestBatch = 1024;

// KEYS[1] the name; ARGV: the epoch read ("" for none), server, online, entry, salt, digest,
// ttl. Writes only when nobody wrote since the read.
constexpr const char* kClaimScript =
    "local epoch = redis.call('HGET', KEYS[1], 'epoch') or ''\n"
    "if epoch ~= ARGV[1] then return 0 end\n"
    "redis.call('DEL', KEYS[1])\n"
    "redis.call('HSET', KEYS[1], 'server', ARGV[2], 'online', ARGV[3], 'entry', ARGV[4],\n"
    "  'salt', ARGV[5], 'digest', ARGV[6], 'epoch', tostring((tonumber(epoch) or 0) + 1))\n"
    "redis.call('PEXPIRE', KEYS[1], ARGV[7])\n"
    "return 1\n";

// KEYS[1] the name; ARGV: server, online, entry, salt, digest, ttl, "1" for a refresh.
// Writes only while the name is this server's or nobody's; a refresh of a name still there
// only extends it.
constexpr const char* kKeepScript =
    "local owner = redis.call('HGET', KEYS[1], 'server')\n"
    "if owner and owner ~= ARGV[1] then return 0 end\n"
    "if owner and ARGV[7] == '1' then\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[6])\n"
    "  return 1\n"
    "end\n"
    "if not owner then redis.call('HSET', KEYS[1], 'epoch', '1') end\n"
    "redis.call('HSET', KEYS[1], 'server', ARGV[1], 'online', ARGV[2], 'entry', ARGV[3],\n"
    "  'salt', ARGV[4], 'digest', ARGV[5])\n"
    "redis.call('PEXPIRE', KEYS[1], ARGV[6])\n"
    "return 1\n";

// The cast comes before the shift because char may be signed: byte 0xE9 must give "e9", not a
// negative index.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// Drawn anew for each registry object, so a restarted server counts as another one to the names it
// left in Redis.
std::string RandomServerId() {
  std::random_device device;
  std::string bytes(8, '\0');
  for (char& c : bytes) c = static_cast<char>(device() & 0xFF);
  return Hex(bytes);
}

std::string Salt() {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltBytes) != 1) {
    std::random_device device;
    for (char& c : salt) c = static_cast<char>(device() & 0xFF);
  }
  return salt;
}

// The raw 32 bytes of SHA-256 over salt, then password. Empty on failure, which SameDigest never
// matches.
std::string Digest(const std::string& salt, const std::string& password) {
  const std::string input = salt + password;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), out, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

// Sizes must agree before CRYPTO_memcmp reads both. Its running time does not depend on where the
// bytes differ.
bool SameDigest(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The connection of a name as stored: address, guid, private addresses, reported port.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
uint32_t GetU32(const std::string& in, size_t at) {
  uint32_t v = 0;
  // Through uint8_t first, or a negative char would be sign-extended over the higher bytes. The
  // caller must make sure that four bytes are there.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}
uint16_t GetU16(const std::string& in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) |
                               (static_cast<uint8_t>(in[at + 1]) << 8));
}
// Six bytes for each address (ip 4, port 2), 16 for the guid and 2 for the reported port.
constexpr size_t kEntryBytes = 6 + 16 + 6 * dvr::kPrivateAddressCount + 2;

// Must write in the order DecodeEntry reads. Name, server and online state are left out: the key
// and other hash fields carry them.
std::string EncodeEntry(const RegistryEntry& e) {
  std::string out;
  out.reserve(kEntryBytes);
  PutU32(out, e.address.ip);
  PutU16(out, e.address.port);
  for (uint32_t w : e.guid.words) PutU32(out, w);
  for (const WireAddress& a : e.private_addresses) {
    PutU32(out, a.ip);
    PutU16(out, a.port);
  }
  PutU16(out, e.reported_port);
  return out;
}

bool DecodeEntry(const std::string& in, RegistryEntry* e) {
  // This test keeps the reads below in bounds; on a mismatch *e is untouched.
  if (in.size() != kEntryBytes) return false;
  size_t at = 0;
  e->address = WireAddress{GetU32(in, at), GetU16(in, at + 4)};
  at += 6;
  for (uint32_t& w : e->guid.words) {
    w = GetU32(in, at);
    at += 4;
  }
  for (WireAddress& a : e->private_addresses) {
    a = WireAddress{GetU32(in, at), GetU16(in, at + 4)};
    at += 6;
  }
  e->reported_port = GetU16(in, at);
  return true;
}

// A reply of hiredis, freed when it goes.
struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Sends one command and waits for its reply; null means the connection failed. Lengths go along
// because salts, digests and entries are binary and may hold zero bytes.
Reply Command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lengths.data())));
}

// The fields of an HGETALL reply.
std::unordered_map<std::string, std::string> Fields(const redisReply* reply) {
  std::unordered_map<std::string, std::string> fields;
  // HGETALL answers with a flat array of field, value, field, value. A name not stored gives an
  // empty array, hence an empty map.
  if (reply->type != REDIS_REPLY_ARRAY) return fields;
  for (size_t i = 0; i + 1 < reply->elements; i += 2) {
    const redisReply* k = reply->element[i];
    const redisReply* v = reply->element[i + 1];
    if (k->type == REDIS_REPLY_STRING && v->type == REDIS_REPLY_STRING) {
      fields.emplace(std::string(k->str, k->len), std::string(v->str, v->len));
    }
  }
  return fields;
}

timeval Timeval(uint32_t ms) {
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

// Takes the text apart from the back: "cache:6380/2" gives database 2, port 6380 and host "cache";
// plain "cache" keeps 0 and 6379. *options is written only once each part has passed.
bool ParseRegistryUrl(const std::string& url, RedisRegistryOptions* options, std::string* error) {
  constexpr std::string_view kScheme = "redis://";
  if (url.rfind(kScheme, 0) != 0) {
    *error = "the registry must be redis://HOST:PORT[/DB]";
    return false;
  }
  std::string rest = url.substr(kScheme.size());
  if (rest.find('@') != std::string::npos) {
    *error = "no password in the registry URL: the command line is readable by every user";
    return false;
  }
  uint32_t db = 0;
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    if (!ParseUnsigned(rest.substr(slash + 1), 65535, &db)) {
      *error = "bad database number in the registry URL";
      return false;
    }
    rest.resize(slash);
  }
  uint32_t port = 6379;
  if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    if (!ParseUnsigned(rest.substr(colon + 1), 65535, &port) || port == 0) {
      *error = "bad port in the registry URL";
      return false;
    }
    rest.resize(colon);
  }
  if (rest.empty() || rest.find_first_of(" \t[]") != std::string::npos) {
    *error = "bad host in the registry URL";
    return false;
  }
  options->host = rest;
  options->port = static_cast<uint16_t>(port);
  options->db = db;
  return true;
}

RedisRegistry::RedisRegistry(const RedisRegistryOptions& options)
    : options_(options), server_id_(RandomServerId()), local_(options.max_registrations) {}

RedisRegistry::~RedisRegistry() { Stop(); }

void RedisRegistry::Start() {
  if (commands_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  stop_subscription_ = false;
  try {
    commands_ = std::thread([this] { RunCommands(); });
    subscription_ = std::thread([this] { RunSubscription(); });
  } catch (const std::system_error& e) {
    // Without its threads the registry is this server's memory alone.
    Stop();
    Log(std::string("registry: no thread for it (") + e.what() +
        "): this server's own DVRs are served from its memory");
  }
}

// stopping_ changes under the mutex so that the command thread cannot miss it between testing its
// condition and going to sleep. The subscription thread has no wake-up and sees its flag at its
// next short wait.
void RedisRegistry::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  stop_subscription_ = true;
  if (commands_.joinable()) commands_.join();
  if (subscription_.joinable()) subscription_.join();
}

std::string RedisRegistry::NameKey(const std::string& name) const {
  // The tag in braces is the whole cluster slot key: hex, so no name can end it early.
  return options_.key_prefix + ":{" + Hex(name) + "}:name";
}

std::string RedisRegistry::ChannelOf(const std::string& server) const {
  return options_.key_prefix + ":server:" + server;
}

// False means nobody will answer the request, so a caller awaiting an answer must settle the
// outcome itself, as Claim and Lookup do.
bool RedisRegistry::Enqueue(Request request) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !commands_.joinable() || requests_.size() >= options_.max_queued) {
      return false;
    }
    requests_.push_back(std::move(request));
  }
  wake_.notify_one();
  return true;
}

void RedisRegistry::PushAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  // Claims and lookups are queued even when the queue is full: a caller waits for each token, and
  // a lost claim answer would stay in pending_claims_.
  if (answers_.size() >= options_.max_queued && answer.kind != Answer::Kind::kClaimed &&
      answer.kind != Answer::Kind::kLookedUp) {
    // Answers to our own requests are bounded by the request queue; other servers' are not.
    ++dropped_answers_;
    return;
  }
  answers_.push_back(std::move(answer));
}

void RedisRegistry::Log(const std::string& line) {
  Answer answer;
  answer.kind = Answer::Kind::kLog;
  answer.text = line;
  PushAnswer(std::move(answer));
}

// The caller's side.

std::optional<ClaimOutcome> RedisRegistry::Claim(uint64_t token, const RegistryEntry& entry,
                                                 const std::string& password, bool may_add) {
  // Memory decides first, and a refusal there is final. After a local success the answer stays
  // open until the command thread reports back through Poll.
  auto outcome = local_.Claim(token, entry, password, may_add);
  if (outcome->result != ClaimResult::kClaimed) return outcome;
  Request request;
  request.kind = Request::Kind::kClaim;
  request.token = token;
  request.name = entry.name;
  request.password = password;
  request.entry = entry;
  request.entry.server.clear();
  request.entry.online = true;
  // With the queue full, this server holds the name in memory alone until it registers again.
  if (!Enqueue(std::move(request))) return outcome;
  // Kept for Poll: the address to undo the local claim with, and the name pushed out for it. Poll
  // runs on this same thread, so storing after Enqueue is in time.
  pending_claims_[token] = PendingClaim{entry.address, outcome->forgotten};
  return std::nullopt;
}

void RedisRegistry::Update(const RegistryEntry& entry) {
  local_.Update(entry);
  const RegistryEntry* known = local_.Find(entry.name);
  // Redis gets the update only if memory now holds the name online at this address; another
  // connection's data must not replace it.
  if (known == nullptr || !known->online || !(known->address == entry.address)) return;
  Request request;
  request.kind = Request::Kind::kUpdate;
  request.name = entry.name;
  request.entry = *known;
  Enqueue(std::move(request));
}

bool RedisRegistry::SetOffline(const std::string& name, const WireAddress& address) {
  if (!local_.SetOffline(name, address)) return false;
  Request request;
  request.kind = Request::Kind::kOffline;
  request.name = name;
  Enqueue(std::move(request));
  return true;
}

std::optional<LookupOutcome> RedisRegistry::Lookup(uint64_t token, const std::string& name,
                                                   const std::string& password,
                                                   bool check_password) {
  auto local = local_.Lookup(token, name, password, check_password);
  // Our own online DVRs are answered from memory, with or without Redis.
  if (local->found != LookupFound::kUnknown && local->found != LookupFound::kOffline) {
    return local;
  }
  // With Redis down, the lookup ends at once with what memory knows: unknown or offline.
  if (!commands_up_.load()) return local;
  Request request;
  request.kind = Request::Kind::kLookup;
  request.token = token;
  request.name = name;
  request.password = password;
  request.check_password = check_password;
  request.fallback = local->found;
  if (!Enqueue(std::move(request))) return local;
  return std::nullopt;
}

bool RedisRegistry::Send(const std::string& server, const ServerMessage& message) {
  if (server.empty() || server == server_id_ || !commands_up_.load()) return false;
  Request request;
  request.kind = Request::Kind::kPublish;
  request.channel = ChannelOf(server);
  request.payload = EncodeServerMessage(message, server_id_);
  // Only a punch request keeps these two: Execute needs them to end the attempt when nobody
  // receives the message.
  if (message.kind == ServerMessage::Kind::kPunchAsk) {
    request.server = server;
    request.message = message;
  }
  return Enqueue(std::move(request));
}

void RedisRegistry::Poll(RegistryEvents& events) {
  // The answers are swapped out so that the callbacks run without the mutex and may call methods
  // that queue requests.
  std::deque<Answer> answers;
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    answers.swap(answers_);
    std::swap(dropped, dropped_answers_);
  }
  if (dropped > 0) {
    events.OnRegistryLog("registry: " + std::to_string(dropped) +
                         " messages from other servers dropped (too many waiting)");
  }
  // A name already offline here raises no second event. This goes to local_ directly, because the
  // member SetOffline would also queue a kOffline request for a name that now belongs to another
  // server.
  const auto lose = [&](const std::string& name) {
    const RegistryEntry* entry = local_.Find(name);
    if (entry != nullptr && entry->online && local_.SetOffline(name, entry->address)) {
      events.OnNameLost(name);
    }
  };
  for (Answer& answer : answers) {
    switch (answer.kind) {
      case Answer::Kind::kClaimed: {
        const auto it = pending_claims_.find(answer.claim.token);
        if (it == pending_claims_.end()) break;
        answer.claim.forgotten = it->second.forgotten;
        // Redis refused a name that Claim had already entered in memory, so that entry is taken
        // back before the caller hears of it.
        if (answer.claim.result != ClaimResult::kClaimed) {
          local_.SetOffline(answer.text, it->second.address);
        }
        pending_claims_.erase(it);
        events.OnClaimed(answer.claim);
        break;
      }
      case Answer::Kind::kLookedUp:
        events.OnLookedUp(answer.lookup);
        break;
      case Answer::Kind::kMessage:
        if (answer.message.kind == ServerMessage::Kind::kNameTaken) {
          lose(answer.message.name);
        } else {
          events.OnServerMessage(answer.message);
        }
        break;
      case Answer::Kind::kNameLost:
        lose(answer.text);
        break;
      case Answer::Kind::kLog:
        events.OnRegistryLog(answer.text);
        break;
    }
  }
}

// The command thread.

bool RedisRegistry::Connect() {
  // context_ is set only after the database is chosen and both scripts are loaded; on an earlier
  // failure, fail frees c and the thread stays without a connection.
  const std::string where = options_.host + ":" + std::to_string(options_.port);
  redisContext* c =
      redisConnectWithTimeout(options_.host.c_str(), options_.port, Timeval(options_.timeout_ms));
  const auto fail = [&](const std::string& why) {
    if (!reported_down_) {
      Log("registry at " + where + " cannot be reached (" + why +
          "): this server's own DVRs are served from its memory");
      reported_down_ = true;
    }
    if (c != nullptr) redisFree(c);
    return false;
  };
  if (c == nullptr) return fail("out of memory");
  if (c->err) return fail(c->errstr);
  // Limits later reads and writes too, so a silent Redis cannot block this thread, and Stop with
  // it, without end.
  redisSetTimeout(c, Timeval(options_.timeout_ms));
  redisEnableKeepAlive(c);
  if (options_.db != 0) {
    const Reply r = Command(c, {"SELECT", std::to_string(options_.db)});
    if (!r || r->type == REDIS_REPLY_ERROR) return fail("SELECT failed");
  }
  std::string digests[2];
  const char* scripts[2] = {kClaimScript, kKeepScript};
  for (int i = 0; i < 2; ++i) {
    // SCRIPT LOAD returns the SHA-1 by which EVALSHA calls the script. It is repeated on each
    // connect because a restarted Redis has forgotten its scripts.
    const Reply r = Command(c, {"SCRIPT", "LOAD", scripts[i]});
    if (!r || r->type != REDIS_REPLY_STRING) return fail("SCRIPT LOAD failed");
    digests[i].assign(r->str, r->len);
  }
  claim_script_ = digests[0];
  keep_script_ = digests[1];
  context_ = c;
  commands_up_ = true;
  Log(std::string("registry at ") + where + (reported_down_ ? " reachable again" : ": connected") +
      "; this server is " + server_id_);
  reported_down_ = false;
  // Everything of ours is written again: it may have expired meanwhile.
  refresh_queue_.clear();
  for (const auto& [name, owned] : owned_) refresh_queue_.push_back(name);
  return true;
}

// context_ is null afterwards, so callers must test it again before the next command. owned_
// stays, and Connect queues its names for writing.
void RedisRegistry::Disconnect(const char* why) {
  if (context_ == nullptr) return;
  // Copied before redisFree, since errstr lives inside the context.
  const std::string detail = context_->err ? context_->errstr : why;
  redisFree(context_);
  context_ = nullptr;
  commands_up_ = false;
  refresh_queue_.clear();
  if (!reported_down_) {
    Log("registry at " + options_.host + ":" + std::to_string(options_.port) + " lost (" +
        detail + "): this server's own DVRs are served from its memory");
    reported_down_ = true;
  }
}

void RedisRegistry::RunCommands() {
  // Without refresh_ms a third of the lifetime is used: a ttl of 90,000 ms gives 30,000, so one
  // late round does not expire a name. The minimum of 1 keeps the interval from being zero.
  const auto refresh_every = std::chrono::milliseconds(
      options_.refresh_ms != 0 ? options_.refresh_ms : std::max(1u, options_.ttl_ms / 3));
  const auto reconnect_every = std::chrono::milliseconds(options_.reconnect_ms);
  auto next_refresh = Clock::now() + refresh_every;
  auto next_connect = Clock::now();
  for (;;) {
    std::deque<Request> batch;
    {
      std::unique_lock lock(mutex_);
      // Sleeps until the next refresh or connect attempt. While names wait for a refresh it does
      // not sleep, but requests still get their turn between chunks.
      auto until = next_refresh;
      if (context_ == nullptr && next_connect < until) until = next_connect;
      if (!refresh_queue_.empty() && context_ != nullptr) until = Clock::now();
      wake_.wait_until(lock, until, [&] { return stopping_ || !requests_.empty(); });
      if (stopping_) break;
      while (!requests_.empty() && batch.size() < kRequestBatch) {
        batch.push_back(std::move(requests_.front()));
        requests_.pop_front();
      }
    }
    const auto now = Clock::now();
    if (context_ == nullptr && now >= next_connect) {
      next_connect = now + reconnect_every;
      Connect();
    }
    for (Request& request : batch) Execute(request);
    if (now >= next_refresh) {
      next_refresh = now + refresh_every;
      // A round still under way is not started over, or names at the end of a long queue might not
      // get their turn.
      if (refresh_queue_.empty()) {
        for (const auto& [name, owned] : owned_) refresh_queue_.push_back(name);
      }
    }
    if (context_ != nullptr) RefreshSome(kRefreshChunk);
  }
  if (context_ != nullptr) {
    redisFree(context_);
    context_ = nullptr;
  }
  commands_up_ = false;
}

void RedisRegistry::Execute(Request& request) {
  switch (request.kind) {
    case Request::Kind::kClaim:
      ExecuteClaim(request);
      break;
    case Request::Kind::kLookup:
      ExecuteLookup(request);
      break;
    case Request::Kind::kUpdate: {
      const auto it = owned_.find(request.name);
      if (it == owned_.end()) break;
      // Stored even while Redis is away, so that the next full write carries the newest entry.
      it->second.entry = request.entry;
      // Zero is the keep script's answer that another server owns the name; -1 is a failure and
      // loses nothing.
      if (context_ != nullptr && it->second.in_redis && WriteOwned(it->second, true) == 0) {
        LoseName(request.name);
      }
      break;
    }
    case Request::Kind::kOffline: {
      const auto it = owned_.find(request.name);
      if (it == owned_.end()) break;
      // The hash is marked offline rather than deleted, so other servers can still tell an offline
      // name from an unknown one for offline_keep_ms.
      if (context_ != nullptr && it->second.in_redis) WriteOwned(it->second, false);
      owned_.erase(it);
      break;
    }
    case Request::Kind::kPublish:
      if (context_ != nullptr) {
        const Reply r = Command(context_, {"PUBLISH", request.channel, request.payload});
        if (!r) {
          Disconnect("PUBLISH failed");
        } else if (r->type == REDIS_REPLY_INTEGER && r->integer == 0 && !request.server.empty()) {
          // No server listens there (it died): the punch ends now, as if it had said so.
          Answer answer;
          answer.kind = Answer::Kind::kMessage;
          answer.message.kind = ServerMessage::Kind::kPunchEnd;
          answer.message.from_server = request.server;
          answer.message.attempt = request.message.attempt;
          answer.message.from_requester_side = false;
          answer.message.notice = 67;
          PushAnswer(std::move(answer));
        }
      }
      break;
  }
}

// Reads the hash, judges it here, and lets the claim script write only if the epoch is still the
// one read. If epoch 4 was read and another server's claim made it 5, the script returns 0 and the
// loop reads again; after two such rounds the name counts as taken. kFailed means Redis gave no
// verdict. context_ must not be null on entry.
RedisRegistry::RedisClaim RedisRegistry::ClaimInRedis(const Owned& owned,
                                                      const std::string* password) {
  const std::string key = NameKey(owned.entry.name);
  for (int tries = 0; tries < 2; ++tries) {
    const Reply read = Command(context_, {"HGETALL", key});
    if (!read) {
      Disconnect("HGETALL failed");
      return RedisClaim::kFailed;
    }
    auto fields = Fields(read.get());
    std::string taken_from;
    // A name that is absent, offline or already this server's is claimed without a password check.
    if (!fields.empty() && fields["online"] == "1" && fields["server"] != server_id_) {
      // Live at another server: the DVR moved here only if it knows the lookup password.
      if (password == nullptr || !SameDigest(fields["digest"], Digest(fields["salt"], *password))) {
        // The password is null when RefreshSome claims: owned_ keeps just salt and digest, so
        // nothing can prove that the DVR moved here.
        return RedisClaim::kTaken;
      }
      taken_from = fields["server"];
    }
    // For an absent name fields["epoch"] is empty, which the script treats like a missing field;
    // the write then stores epoch 1.
    const Reply write = Command(
        context_, {"EVALSHA", claim_script_, "1", key, fields["epoch"], server_id_, "1",
                   EncodeEntry(owned.entry), owned.salt, owned.digest,
                   std::to_string(options_.ttl_ms)});
    if (!write) {
      Disconnect("claim failed");
      return RedisClaim::kFailed;
    }
    if (write->type != REDIS_REPLY_INTEGER) return RedisClaim::kFailed;
    if (write->integer == 1) {
      // Tells the previous server at once. The claim stands even if this fails, because that
      // server's next refresh gets 0 from the keep script.
      if (!taken_from.empty()) {
        ServerMessage taken;
        taken.kind = ServerMessage::Kind::kNameTaken;
        taken.name = owned.entry.name;
        const Reply r = Command(context_, {"PUBLISH", ChannelOf(taken_from),
                                           EncodeServerMessage(taken, server_id_)});
        if (!r) Disconnect("PUBLISH failed");
      }
      return RedisClaim::kClaimed;
    }
    // Another server wrote in between: read again.
  }
  return RedisClaim::kTaken;
}

void RedisRegistry::ExecuteClaim(Request& request) {
  Owned owned;
  owned.entry = request.entry;
  owned.salt = Salt();
  owned.digest = Digest(owned.salt, request.password);
  Answer answer;
  answer.kind = Answer::Kind::kClaimed;
  answer.claim.token = request.token;
  answer.text = request.name;
  const RedisClaim result =
      context_ != nullptr ? ClaimInRedis(owned, &request.password) : RedisClaim::kFailed;
  if (result == RedisClaim::kTaken) {
    answer.claim.result = ClaimResult::kTaken;
    // Ends an earlier hold as well, so that RefreshSome no longer extends the name.
    owned_.erase(request.name);
  } else {
    // Failed: ours in memory, written when Redis is back (unless another holds it by then).
    owned.in_redis = result == RedisClaim::kClaimed;
    owned_[request.name] = std::move(owned);
    answer.claim.result = ClaimResult::kClaimed;
  }
  PushAnswer(std::move(answer));
}

void RedisRegistry::ExecuteLookup(Request& request) {
  Answer answer;
  answer.kind = Answer::Kind::kLookedUp;
  answer.lookup.token = request.token;
  answer.lookup.found = request.fallback;
  if (context_ != nullptr) {
    const Reply read = Command(context_, {"HGETALL", NameKey(request.name)});
    if (!read) {
      Disconnect("HGETALL failed");
    } else if (auto fields = Fields(read.get()); !fields.empty()) {
      RegistryEntry entry;
      entry.name = request.name;
      entry.server = fields["server"];
      const bool decoded = DecodeEntry(fields["entry"], &entry);
      entry.online = fields["online"] == "1";
      // Lookup sends just names that memory has as unknown or offline, so a hash naming this
      // server describes a connection it no longer has.
      if (!decoded || entry.server == server_id_ || !entry.online) {
        // Ours, and not online here, or offline wherever it was.
        answer.lookup.found = LookupFound::kOffline;
      } else if (!request.check_password) {
        answer.lookup.found = LookupFound::kUnchecked;
      } else if (!SameDigest(fields["digest"], Digest(fields["salt"], request.password))) {
        answer.lookup.found = LookupFound::kWrongPassword;
      } else {
        answer.lookup.found = LookupFound::kOnline;
      }
      answer.lookup.entry = std::move(entry);
    }
  }
  PushAnswer(std::move(answer));
}

// Writes the whole hash through the keep script. Returns 1 when written, 0 when another server
// owns the name and -1 on failure, after which context_ may be null. The final "0" says this is no
// mere refresh.
int RedisRegistry::WriteOwned(const Owned& owned, bool online) {
  const Reply r = Command(
      context_, {"EVALSHA", keep_script_, "1", NameKey(owned.entry.name), server_id_,
                 online ? "1" : "0", EncodeEntry(owned.entry), owned.salt, owned.digest,
                 std::to_string(online ? options_.ttl_ms : options_.offline_keep_ms), "0"});
  if (!r) {
    Disconnect("write failed");
    return -1;
  }
  return r->type == REDIS_REPLY_INTEGER ? static_cast<int>(r->integer) : -1;
}

// Leaves local_ alone, as that belongs to the caller's thread; Poll takes the name offline there.
void RedisRegistry::LoseName(const std::string& name) {
  owned_.erase(name);
  Answer answer;
  answer.kind = Answer::Kind::kNameLost;
  answer.text = name;
  PushAnswer(std::move(answer));
}

void RedisRegistry::RefreshSome(size_t count) {
  // Names of ours already in Redis are rewritten in one pipeline; one claimed while Redis
  // was away is claimed now, and lost when another server holds it meanwhile.
  std::vector<std::string> pipelined;
  // The limit lets waiting requests in between chunks: 600 names take passes of 256, 256 and 88.
  while (count-- > 0 && !refresh_queue_.empty() && context_ != nullptr) {
    std::string name = std::move(refresh_queue_.front());
    refresh_queue_.pop_front();
    const auto it = owned_.find(name);
    // The name may have gone offline or been lost since it was queued.
    if (it == owned_.end()) continue;
    if (!it->second.in_redis) {
      const RedisClaim result = ClaimInRedis(it->second, nullptr);
      if (result == RedisClaim::kClaimed) {
        it->second.in_redis = true;
      } else if (result == RedisClaim::kTaken) {
        LoseName(name);
      }
      continue;
    }
    const Owned& owned = it->second;
    // The last "1" marks a refresh: a hash still there just gets a new ttl, while an expired one
    // is written again from these values.
    const std::string args[] = {"EVALSHA",
                                keep_script_,
                                "1",
                                NameKey(name),
                                server_id_,
                                "1",
                                EncodeEntry(owned.entry),
                                owned.salt,
                                owned.digest,
                                std::to_string(options_.ttl_ms),
                                "1"};
    const char* argv[std::size(args)];
    size_t lengths[std::size(args)];
    for (size_t i = 0; i < std::size(args); ++i) {
      argv[i] = args[i].data();
      lengths[i] = args[i].size();
    }
    // Formats the command into the connection's output buffer, copying the arguments, so args may
    // go out of scope before anything is sent.
    redisAppendCommandArgv(context_, static_cast<int>(std::size(args)), argv, lengths);
    pipelined.push_back(std::move(name));
  }
  for (const std::string& name : pipelined) {
    if (context_ == nullptr) return;
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK) {
      Disconnect("refresh failed");
      return;
    }
    const Reply r(static_cast<redisReply*>(raw));
    // An error reply is not a loss: the name stays owned and is tried again in a later round.
    if (r->type == REDIS_REPLY_INTEGER && r->integer == 0) LoseName(name);
  }
}

// The subscription thread: its own connection, read with a short poll so Stop is quick.

void RedisRegistry::RunSubscription() {
  const std::string channel = ChannelOf(server_id_);
  // The outer loop connects and the inner one reads. No SELECT is needed here, because Redis
  // channels are not tied to a database.
  while (!stop_subscription_.load()) {
    redisContext* c = redisConnectWithTimeout(options_.host.c_str(), options_.port,
                                              Timeval(options_.timeout_ms));
    bool ok = c != nullptr && c->err == 0;
    if (ok) {
      redisSetTimeout(c, Timeval(options_.timeout_ms));
      const Reply r = Command(c, {"SUBSCRIBE", channel});
      ok = r && r->type == REDIS_REPLY_ARRAY;
    }
    if (ok) {
      subscribed_ = true;
      while (!stop_subscription_.load()) {
        void* raw = nullptr;
        // Empties the buffer before polling: a message may have arrived along with the SUBSCRIBE
        // reply, and poll does not report bytes already read.
        if (redisGetReplyFromReader(c, &raw) != REDIS_OK) break;
        if (raw != nullptr) {
          const Reply r(static_cast<redisReply*>(raw));
          // A published message has three elements: kind, channel and payload. The subscription's
          // confirmation has three too, but its last is an integer.
          if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
              r->element[2]->type == REDIS_REPLY_STRING) {
            auto message = DecodeServerMessage(
                std::string_view(r->element[2]->str, r->element[2]->len));
            if (message && message->from_server != server_id_) {
              Answer answer;
              answer.kind = Answer::Kind::kMessage;
              answer.message = std::move(*message);
              PushAnswer(std::move(answer));
            }
          }
          continue;
        }
        pollfd fd{c->fd, POLLIN, 0};
        // Waits at most 100 ms so that a quiet channel does not delay Stop. An interrupting signal
        // (EINTR) is no error and just leads to another turn.
        const int ready = poll(&fd, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && redisBufferRead(c) != REDIS_OK) break;
      }
      subscribed_ = false;
    }
    if (c != nullptr) redisFree(c);
    // Wait before the next attempt, watching for Stop.
    for (uint32_t waited = 0; waited < options_.reconnect_ms && !stop_subscription_.load();
         waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace strova::peers
