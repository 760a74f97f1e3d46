/*
 * Turns the server's asynchronous replies into blocking calls. A query puts a Request on its own
 * stack and passes its address to PulseAudio as userdata; finish() then waits until the callback
 * sets done and signals the loop. The callback notes in found whether the reply held what was
 * asked for, and finish() makes the status from the two flags. Results are copied out only after
 * that wait, when no callback can write to the Request any more.
 */
#include "platform/hardware/pulse/server_queries.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/hardware/pulse/pulse_main_loop.h"
#include "platform/hardware/status_codes.h"

namespace {

// One request in flight: the callback fills it, the waiter reads it.
template <typename Result>
struct Request {
  PulseMainLoop* loop;
  bool done = false;
  // Kept apart from done: a reply can be complete and still name nothing, which finish() reports
  // as a bad object rather than as a server that is gone.
  bool found = false;
  Result result{};
};

// Waits for the request that operation carries; cancels it when the wait gives up, so that
// its callback can never run on a request that no longer exists.
template <typename Result>
OSStatus finish(PulseMainLoop& loop, pa_operation* operation, Request<Result>& request) {
  // No operation means the request was never sent, so no callback would ever end the wait.
  if (operation == nullptr) return kAudioHardwareNotRunningError;
  bool answered = loop.waitUntil([&] { return request.done; }, kRequestTimeout);
  if (!answered) pa_operation_cancel(operation);
  // The reference returned with the operation is ours to drop, whether it finished or was
  // cancelled.
  pa_operation_unref(operation);
  if (!answered) return kAudioHardwareNotRunningError;
  return request.found ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Runs once per sink with endOfList 0, then once more with no sink and a nonzero endOfList. A
// lookup that finds sink 3 thus sets found on the first call and done on the second; a failed
// lookup gets only a negative endOfList, leaving found false.
void onSinkInfo(pa_context*, const pa_sink_info* sink, int endOfList, void* userdata) {
  auto* request = static_cast<Request<SinkInfo>*>(userdata);
  if (sink != nullptr && !request->found) {
    request->result = sinkInfoFrom(*sink);
    request->found = true;
  }
  if (endOfList != 0) {
    request->done = true;
    request->loop->signal();
  }
}

// The default sink's name, and the server's own name.
struct ServerNames {
  std::string defaultSink;
  std::string server;
};

// A single reply with no end-of-list call, so done is set on every path. The strings are copied
// because the server info lasts only as long as the callback.
void onServerInfo(pa_context*, const pa_server_info* server, void* userdata) {
  auto* request = static_cast<Request<ServerNames>*>(userdata);
  if (server != nullptr && server->server_name != nullptr) request->result.server = server->server_name;
  if (server != nullptr && server->default_sink_name != nullptr && server->default_sink_name[0] != '\0') {
    request->result.defaultSink = server->default_sink_name;
    request->found = true;
  }
  request->done = true;
  request->loop->signal();
}

void onSinkInputProcess(pa_context*, const pa_sink_input_info* input, int endOfList, void* userdata) {
  auto* request = static_cast<Request<std::vector<int32_t>>*>(userdata);
  request->found = true;  // an empty list is an answer too
  if (input != nullptr && input->proplist != nullptr) {
    if (const char* text = pa_proplist_gets(input->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      char* end = nullptr;
      const long pid = std::strtol(text, &end, 10);
      // The whole text must be a positive number that fits: "1234" is kept, while "12ab" stops at
      // 'a' and is dropped, as are "", "0" and "-5".
      if (*text != '\0' && *end == '\0' && pid > 0 && pid <= INT32_MAX) request->result.push_back(int32_t(pid));
    }
  }
  if (endOfList != 0) {
    request->done = true;
    request->loop->signal();
  }
}

void onSuccess(pa_context*, int success, void* userdata) {
  auto* request = static_cast<Request<int>*>(userdata);
  request->found = success != 0;
  request->done = true;
  request->loop->signal();
}

}  // namespace

// Copies everything, so the result outlives the callback that lent the sink. Null names become
// empty strings, since a std::string can't be built from a null pointer.
SinkInfo sinkInfoFrom(const pa_sink_info& sink) {
  SinkInfo info;
  info.index = sink.index;
  info.name = sink.name != nullptr ? sink.name : "";
  info.monitorSource = sink.monitor_source_name != nullptr ? sink.monitor_source_name : "";
  info.rate = sink.sample_spec.rate;
  info.spec = sink.sample_spec;
  info.channelMap = sink.channel_map;
  return info;
}

OSStatus queryDefaultSinkName(PulseMainLoop& loop, std::string* name, std::string* serverName) {
  if (!loop.contextGood()) return kAudioHardwareNotRunningError;
  Request<ServerNames> request{&loop};
  OSStatus status = finish(loop, pa_context_get_server_info(loop.context(), &onServerInfo, &request), request);
  if (status == kAudioHardwareNoError) *name = request.result.defaultSink;
  // Outside the status check because onServerInfo() stores the server's name even when there is no
  // default sink. After a timeout it is set to empty, whereas name is left untouched on failure.
  if (serverName != nullptr) *serverName = request.result.server;
  return status;
}

OSStatus querySinkByName(PulseMainLoop& loop, const std::string& name, SinkInfo* info) {
  if (!loop.contextGood()) return kAudioHardwareNotRunningError;
  Request<SinkInfo> request{&loop};
  OSStatus status =
      finish(loop, pa_context_get_sink_info_by_name(loop.context(), name.c_str(), &onSinkInfo, &request), request);
  if (status == kAudioHardwareNoError) *info = request.result;
  return status;
}

OSStatus querySinkByIndex(PulseMainLoop& loop, uint32_t index, SinkInfo* info) {
  if (!loop.contextGood()) return kAudioHardwareNotRunningError;
  Request<SinkInfo> request{&loop};
  OSStatus status =
      finish(loop, pa_context_get_sink_info_by_index(loop.context(), index, &onSinkInfo, &request), request);
  if (status == kAudioHardwareNoError) *info = request.result;
  return status;
}

OSStatus subscribe(PulseMainLoop& loop, pa_subscription_mask_t mask) {
  if (!loop.contextGood()) return kAudioHardwareNotRunningError;
  Request<int> request{&loop};
  OSStatus status = finish(loop, pa_context_subscribe(loop.context(), mask, &onSuccess, &request), request);
  // There is no object to be missing here: found false means that the server refused the
  // subscription, so the status is changed to say so.
  return status == kAudioHardwareBadObjectError ? kAudioHardwareIllegalOperationError : status;
}

OSStatus queryPlayingProcesses(PulseMainLoop& loop, std::vector<int32_t>* pids) {
  Request<std::vector<int32_t>> request{&loop};
  OSStatus status =
      finish(loop, pa_context_get_sink_input_info_list(loop.context(), &onSinkInputProcess, &request), request);
  if (status != kAudioHardwareNoError) return status;
  // std::unique drops only neighbouring duplicates, so the sort has to come first: 40, 12, 40
  // becomes 12, 40, 40 and then 12, 40.
  std::sort(request.result.begin(), request.result.end());
  request.result.erase(std::unique(request.result.begin(), request.result.end()), request.result.end());
  *pids = std::move(request.result);
  return kAudioHardwareNoError;
}
