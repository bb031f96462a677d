/*
 * Searches for a router, maps the library's UDP port on it and reports the outcome to the server
 * named in the job. Start leaves a job in waiting_, Serve takes it on the search thread and calls
 * Run with mutex_ released, and Run takes mutex_ again just for the report. A generation number,
 * raised by each accepted Start, tells Run whether its job is still the newest. When no thread can
 * be created, Start runs the job on the caller's thread.
 */
#include "dvr/port_mapping_search.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "dvr/server_messages.h"

namespace strova::dvr {
namespace {

std::string DottedQuad(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
                ip >> 24);
  return text;
}

}  // namespace

PortMappingSearch::PortMappingSearch(PortMappingFactory* factory, ConnectionState* state,
                                     WorkerLink* link)
    : factory_(factory), state_(state), link_(link) {}

PortMappingSearch::~PortMappingSearch() { Stop(); }

void PortMappingSearch::Start(const PortMappingJob& job) {
  bool startThread = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    waiting_ = job;
    ++generation_;
    startThread = thread_ == nullptr;
    if (startThread) {
      // Created while mutex_ is held, so the new thread cannot look at waiting_ before Start lets
      // go. On failure thread_ stays null and the next Start tries again.
      thread_ = platform::BeginThreadEx(nullptr, 0, &ThreadMain, this, 0, nullptr);
    }
    if (thread_ != nullptr) {
      changed_.notify_all();
      return;
    }
  }
  // No thread to be had: the search runs here, as it would have without one.
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    waiting_.reset();
    generation = generation_;
    running_ = true;
  }
  Run(job, generation);
  std::lock_guard lock(mutex_);
  running_ = false;
  changed_.notify_all();
}

// The handle is moved out of thread_ under the lock, so a second call, such as the destructor's,
// finds null and returns. The wait happens without the lock because Serve must retake it after
// Run. stopping_ is not cleared again, so a later Start does nothing.
void PortMappingSearch::Stop() {
  platform::HANDLE thread = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.reset();
    thread = thread_;
    thread_ = nullptr;
    changed_.notify_all();
  }
  if (thread == nullptr) return;
  // Bounded by the job: every wait of a router's client is.
  platform::WaitForSingleObject(thread, platform::INFINITE);
  platform::CloseHandle(thread);
}

bool PortMappingSearch::WaitUntilIdle(uint32_t ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                           [this] { return !running_ && !waiting_.has_value(); });
}

unsigned PortMappingSearch::ThreadMain(void* self) {
  static_cast<PortMappingSearch*>(self)->Serve();
  return 0;
}

void PortMappingSearch::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
    if (stopping_) return;
    const PortMappingJob job = *waiting_;
    // Emptied in the same hold of the lock that sets running_, so WaitUntilIdle cannot see an idle
    // moment between the two.
    waiting_.reset();
    const uint64_t generation = generation_;
    running_ = true;
    // Run locks mutex_ itself, and Start must be able to hand over a newer job meanwhile.
    lock.unlock();
    Run(job, generation);
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

void PortMappingSearch::Run(const PortMappingJob& job, uint64_t generation) {
  if (factory_ == nullptr) return;
  std::unique_ptr<PortMapping> mapping = factory_->Create();
  if (mapping == nullptr || !mapping->Discover()) return;
  const std::string localText = DottedQuad(job.local.ip);
  const std::string description = "dvrclient" + std::to_string(job.local.ip >> 24);
  // A mapping under another external port would be left behind for ever: remove it first.
  if (state_->mappingMade.load() != 0 && state_->mappedExternalPort.load() != job.externalPort) {
    if (mapping->DeleteMapping(state_->mappedExternalPort.load())) state_->mappingMade.store(0);
  }
  PortMappingReport report;
  if (mapping->AddUdpMapping(description, localText, job.externalPort, job.local.port)) {
    report.mapping_added = true;
    // The port is stored before the flag, so a reader that sees mappingMade turn to 1 finds the
    // port in place.
    state_->mappedExternalPort.store(job.externalPort);
    state_->mappingMade.store(1);
  }
  // Reached also when the router refused the mapping; without a client or a discovered router Run
  // has already returned and nothing is sent.
  report.external_port = job.externalPort;
  const auto bytes = BuildPortMappingReport(report);
  // Under the lock: a newer acceptance cannot slip in between the test and the send.
  std::lock_guard lock(mutex_);
  if (generation != generation_ || state_->stop.load() != 0) return;
  if (!link_->IsConnected(job.server)) return;
  link_->Send(bytes.data(), bytes.size(), job.server);
}

}  // namespace strova::dvr
