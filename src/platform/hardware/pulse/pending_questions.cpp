/*
 * Owns one reference per operation, released by add() once answered or by cancelAll().
 */
#include "platform/hardware/pulse/pending_questions.h"

void PendingQuestions::add(pa_operation* operation) {
  if (operation == nullptr) return;
  // Sweeping on each add keeps the list to running operations plus the newest.
  std::erase_if(operations_, [](pa_operation* done) {
    if (pa_operation_get_state(done) == PA_OPERATION_RUNNING) return false;
    pa_operation_unref(done);
    return true;
  });
  operations_.push_back(operation);
}

void PendingQuestions::cancelAll() {
  for (pa_operation* operation : operations_) {
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  operations_.clear();
}
