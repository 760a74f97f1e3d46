// The property listeners of the backend: who wants to hear of which (object, selector), and
// on which queue. A notification posts one task per matching listener and never runs one in
// place, so the audio server's thread never waits on a listener.
#pragma once

#include <vector>

#include "platform/hardware/audio_hardware.h"

class DispatchQueue;

class PropertyListeners {
 public:
  void add(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue& queue,
           PropertyListenerBlock listener);
  // One async task per listener registered for selector on object.
  void notify(AudioObjectID object, uint32_t selector) const;
  bool any(AudioObjectID object, uint32_t selector) const;

  // Posts one notification of address to listener on queue.
  static void post(DispatchQueue& queue, const PropertyListenerBlock& listener,
                   const AudioObjectPropertyAddress& address);

 private:
  struct Entry {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    DispatchQueue* queue;
    PropertyListenerBlock listener;
  };
  std::vector<Entry> entries_;
};
