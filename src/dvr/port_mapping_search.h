#pragma once
// The router search and port mapping that follow the server's acceptance, on a thread of
// their own beside the network worker: a lookup, its punch, the DVR's connection and the
// login go on while a router is searched for, slow to answer or absent.
//
// What the server sees: the PortMappingReport goes out when the search is done, on the
// connection that the search was started for. It may therefore follow a lookup request and
// a punch request; both stand on their own (the server schedules the punch with the address
// it sees, which is the mapping's external port anyway). When that connection has gone by
// then (the DVR's acceptance closes it) or a newer acceptance has started another search,
// the report is not sent: the server never sees a report on a connection it was not meant
// for, nor one after the library left it. The mapping made stays recorded for Uninit.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "dvr/connection_state.h"
#include "dvr/wire_types.h"
#include "dvr/worker_interfaces.h"
#include "platform/kernel_object.h"

namespace strova::dvr {

// What the worker knows when the server accepts the library.
struct PortMappingJob {
  WireAddress server;
  WireAddress local;          // the library's own address and port
  uint16_t externalPort = 0;  // the library's port as the server sees it
};

class PortMappingSearch {
 public:
  // `link`'s Send and IsConnected are called from the search thread.
  PortMappingSearch(PortMappingFactory* factory, ConnectionState* state, WorkerLink* link);
  ~PortMappingSearch();
  PortMappingSearch(const PortMappingSearch&) = delete;
  PortMappingSearch& operator=(const PortMappingSearch&) = delete;

  // Hands `job` to the search thread (started with the first job) and returns at once. One
  // search runs at a time: a job that arrives while one runs waits for it, and of the jobs
  // that wait only the newest is run.
  void Start(const PortMappingJob& job);
  // Drops a waiting job and waits for the running one, then for the thread. The running
  // job ends at its next short wait once the library's stop flag is set (the routers'
  // clients watch it); without the flag it runs to its own bounds.
  void Stop();
  // Waits up to `ms` until no job runs or waits; true when none does (for tests).
  bool WaitUntilIdle(uint32_t ms);

 private:
  static unsigned ThreadMain(void* self);
  void Serve();
  // Reports only while `generation` is the newest and the server connection is there.
  void Run(const PortMappingJob& job, uint64_t generation);

  PortMappingFactory* factory_;
  ConnectionState* state_;
  WorkerLink* link_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PortMappingJob> waiting_;
  uint64_t generation_ = 0;  // of the newest job handed over
  bool running_ = false;
  bool stopping_ = false;
  platform::HANDLE thread_ = nullptr;
};

}  // namespace strova::dvr
