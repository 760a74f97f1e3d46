#include "app/device_watch.h"

#include <utility>

#include "app/globals.h"
#include "capture/property_queries.h"
#include "capture/system_audio_tap.h"
#include "events/event_line.h"
#include "platform/dispatch/dispatch_queue.h"

void restartOn(AudioHardware& hardware, AudioObjectID object, uint32_t selector, std::string reason) {
  const AudioObjectPropertyAddress address = globalAddress(selector);
  // Any notification ends the capture: the route it was built for no longer holds. The
  // registration's status is not looked at; an unwatched property just goes unseen.
  (void)hardware.addPropertyListener(
      object, address, DispatchQueue::main(),
      [reason = std::move(reason)](uint32_t, const AudioObjectPropertyAddress*) {
        emit({{"event", std::string("device-changed")}, {"reason", reason}});
        tap->stop(3);
      });
}

void addDeviceWatches(AudioHardware& hardware) {
  restartOn(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, "default output");
  restartOn(hardware, tap->outputDevice, kAudioDevicePropertyNominalSampleRate, "sample rate");
  restartOn(hardware, tap->outputDevice, kAudioDevicePropertyDeviceIsAlive, "device gone");
  restartOn(hardware, tap->tapID, kAudioTapPropertyFormat, "tap format");
  restartOn(hardware, tap->aggregateDevice(), kAudioDevicePropertyNominalSampleRate, "capture sample rate");
}
