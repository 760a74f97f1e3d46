#include "platform/hardware/pulse/fresh_default_query.h"

#include <utility>

#include "platform/hardware/pulse/pulse_main_loop.h"

FreshDefaultQuery::FreshDefaultQuery(pa_mainloop_api* api, const std::optional<std::string>& server, Answer answer)
    : answer_(std::move(answer)) {
  context_ = newClientContext(api);
  if (context_ == nullptr) {
    done_ = true;
    return;
  }
  pa_context_set_state_callback(context_, &FreshDefaultQuery::stateCallback, this);
  if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) finish();
}

FreshDefaultQuery::~FreshDefaultQuery() { finish(); }

void FreshDefaultQuery::finish() {
  done_ = true;
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void FreshDefaultQuery::stateCallback(pa_context* context, void* self) {
  auto* query = static_cast<FreshDefaultQuery*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      if (pa_operation* operation = pa_context_get_server_info(context, &FreshDefaultQuery::serverInfoCallback, self)) {
        pa_operation_unref(operation);
      } else {
        query->finish();
      }
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      query->finish();
      break;
    default:
      break;
  }
}

void FreshDefaultQuery::serverInfoCallback(pa_context*, const pa_server_info* info, void* self) {
  auto* query = static_cast<FreshDefaultQuery*>(self);
  if (query->done_) return;
  std::string name = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
  query->finish();
  if (query->answer_ && !name.empty()) query->answer_(name);
}
