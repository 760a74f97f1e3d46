// The questions (operations) still out to the server on behalf of one owner, so that none of
// their callbacks runs once the owner stops: cancelAll() cancels and releases them all.
// Answered ones are released when the next question is added. Lock held for every call.
#pragma once

#include <pulse/pulseaudio.h>

#include <vector>

class PendingQuestions {
 public:
  PendingQuestions() = default;
  ~PendingQuestions() { cancelAll(); }
  PendingQuestions(const PendingQuestions&) = delete;
  PendingQuestions& operator=(const PendingQuestions&) = delete;

  // Takes the reference to operation; nullptr (the request could not be made) is ignored.
  void add(pa_operation* operation);
  void cancelAll();

 private:
  std::vector<pa_operation*> operations_;
};
