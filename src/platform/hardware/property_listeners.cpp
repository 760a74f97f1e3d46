/*
 * Holds registrations in a flat list that each lookup scans in full or to its first match.
 */
#include "platform/hardware/property_listeners.h"

#include <utility>

#include "platform/dispatch/dispatch_queue.h"

void PropertyListeners::add(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue& queue,
                            PropertyListenerBlock listener) {
  // Only the queue's address is stored, so the queue must outlive its entry; a listener added
  // twice is notified twice.
  entries_.push_back(Entry{object, address, &queue, std::move(listener)});
}

void PropertyListeners::notify(AudioObjectID object, uint32_t selector) const {
  for (const Entry& entry : entries_) {
    // The rest of the address is not compared; the listener gets back the one it registered with.
    if (entry.object == object && entry.address.mSelector == selector) post(*entry.queue, entry.listener, entry.address);
  }
}

bool PropertyListeners::any(AudioObjectID object, uint32_t selector) const {
  for (const Entry& entry : entries_) {
    if (entry.object == object && entry.address.mSelector == selector) return true;
  }
  return false;
}

void PropertyListeners::post(DispatchQueue& queue, const PropertyListenerBlock& listener,
                             const AudioObjectPropertyAddress& address) {
  // Copies are captured because the task may run after the caller's references have ended; the
  // address pointer holds only during the call.
  queue.async([listener, address] { listener(1, &address); });
}
