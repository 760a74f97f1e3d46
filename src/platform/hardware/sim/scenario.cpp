/*
 * Turns JSON text into a Scenario, starting from the member defaults and overwriting what the text
 * names. loadScenarioFile() reads the bytes and works out the base folder, parseScenario() parses
 * them, and readScenario() hands each section to its own reader before a last check that spans two
 * sections. A reader reports a bad value by throwing a Refusal that carries the dotted path of the
 * value. parseScenario() turns that into the error text of a ScenarioLoad, so a half-filled
 * Scenario is dropped on the way and is not handed out.
 */
#include "platform/hardware/sim/scenario.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace {

using json = nlohmann::json;

// Thrown inside the loader only, caught by parseScenario: key is the dotted path of the value.
struct Refusal {
  // Empty for the document as a whole; refused() then leaves the key and its colon out of the
  // message.
  std::string key;
  std::string what;
};

// Bounds that keep one IO cycle's memory reasonable.
constexpr uint64_t kMaxFramesPerCycle = 1u << 20;
constexpr uint64_t kMaxLeadingBuffers = 64;
constexpr uint64_t kMaxInputBuffers = 65536;
// 16777216 bytes, applied by checkCycleSize() to one buffer of a cycle, not to the sum of its
// buffers.
constexpr uint64_t kMaxCycleBufferBytes = 16u << 20;
// A non-interleaved format has one buffer per channel, so there the channel count multiplies the
// memory of a cycle.
constexpr uint32_t kMaxSeparateChannels = 64;
constexpr size_t kMaxProcesses = 4096;

// The spelling of each call under "fail". A SimCall without an entry here cannot be named in a
// scenario, because simCallNamed() looks nowhere else.
const std::pair<const char*, SimCall> kCallNames[] = {
    {"readDefaultOutput", SimCall::ReadDefaultOutput},
    {"translatePID", SimCall::TranslatePID},
    {"readUID", SimCall::ReadUID},
    {"readNominalRate", SimCall::ReadNominalRate},
    {"readTapFormat", SimCall::ReadTapFormat},
    {"readStreamConfiguration", SimCall::ReadStreamConfiguration},
    {"createProcessTap", SimCall::CreateProcessTap},
    {"createAggregateDevice", SimCall::CreateAggregateDevice},
    {"createIOProc", SimCall::CreateIOProc},
    {"startDevice", SimCall::StartDevice},
};

// An empty parent adds no dot: "" and "io" give "io", then "io" and "signal" give "io.signal".
std::string join(const std::string& parent, const std::string& key) { return parent.empty() ? key : parent + "." + key; }

// Null means the key is absent, which the readers take as "keep the default" unless the key is
// required. A key present with the JSON value null is not absent: it reaches the type check and is
// refused. The pointer leads into object, so it is good only while object lives unchanged.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An object whose keys are all among known.
void expectObject(const json& value, const std::string& key, std::initializer_list<const char*> known) {
  if (!value.is_object()) throw Refusal{key, "expected an object"};
  for (const auto& item : value.items()) {
    bool found = std::any_of(known.begin(), known.end(), [&](const char* k) { return item.key() == k; });
    // Without this a misspelt key would pass unnoticed and leave its default in force.
    if (!found) throw Refusal{join(key, item.key()), "unknown key"};
  }
}

// Takes whole and fractional numbers alike and checks no range; a caller that needs one adds it.
double number(const json& value, const std::string& key) {
  if (!value.is_number()) throw Refusal{key, "expected a number"};
  return value.get<double>();
}

double seconds(const json& value, const std::string& key) {
  double s = number(value, key);
  // Any comparison with NaN is false, so the negated form refuses NaN along with negative values.
  if (!(s >= 0)) throw Refusal{key, "expected a number of seconds, not negative"};
  return s;
}

// Both bounds are inclusive. The number may be written as a fraction if its value is whole: 480
// and 480.0 pass, 480.5 does not. The library keeps unsigned, signed and floating numbers apart,
// and each form needs its own check before it becomes an int64_t.
int64_t wholeNumber(const json& value, const std::string& key, int64_t low, int64_t high) {
  if (!value.is_number()) throw Refusal{key, "expected a number"};
  auto outOfRange = [&] {
    return Refusal{key, "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high)};
  };
  int64_t n = 0;
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // Checked before the cast, which would wrap: 18446744073709551615 would become -1, a value
    // that the range for a failure status allows.
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) throw outOfRange();
    n = int64_t(u);
  } else if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else {
    double d = value.get<double>();
    // The range is tested while the value is still a double, since converting one that int64_t
    // cannot hold is undefined. NaN fails the first test, as it does not equal itself.
    if (!(d == std::floor(d)) || d < double(low) || d > double(high)) throw outOfRange();
    n = int64_t(d);
  }
  // The range check for the two integer forms; a floating value has already passed the same
  // bounds.
  if (n < low || n > high) throw outOfRange();
  return n;
}

uint32_t unsigned32(const json& value, const std::string& key) {
  return uint32_t(wholeNumber(value, key, 0, std::numeric_limits<uint32_t>::max()));
}

bool isFourChars(const json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  // Counts bytes, from space to tilde. Spaces are allowed, while a character that takes several
  // bytes in UTF-8 fails whatever the sign of char.
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The first character lands in the highest byte: "lpcm" gives 0x6C70636D. The casts through
// uint8_t keep a negative char from spreading its sign over the other bytes. s must hold at least
// four characters.
uint32_t fourCharCode(const std::string& s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// Four printable characters, or with allowNumber a whole number of 32 bits.
uint32_t code(const json& value, const std::string& key, bool allowNumber) {
  if (isFourChars(value)) return fourCharCode(value.get<std::string>());
  if (allowNumber && value.is_number()) {
    // A number out of range falls through to the refusal below, which names both accepted forms,
    // where the message of unsigned32() would name the number alone.
    try {
      return unsigned32(value, key);
    } catch (const Refusal&) {
    }
  }
  throw Refusal{key, allowNumber ? "expected four characters or a number from 0 to 4294967295"
                                 : "expected four characters"};
}

std::string text(const json& value, const std::string& key) {
  if (!value.is_string()) throw Refusal{key, "expected a text"};
  return value.get<std::string>();
}

// On success out holds the whole file; on failure why holds the system's reason and out may be
// left with part of the content.
bool readWholeFile(const std::string& path, std::string& out, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  out.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal arrived before any data was read; that is no failure of the file, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may change errno.
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    // Zero is the end of the file. A read shorter than the chunk is not, so the loop goes on after
    // one.
    if (n == 0) break;
    out.append(chunk, size_t(n));
  }
  ::close(fd);
  return true;
}

void readOutputDevice(const json& v, Scenario::OutputDevice& d) {
  const std::string at = "outputDevice";
  expectObject(v, at, {"id", "uid", "nominalSampleRate"});
  if (auto* x = member(v, "id")) {
    d.id = unsigned32(*x, join(at, "id"));
    // The output device needs an id of its own, or the two objects could not be told apart by id.
    if (d.id == kAudioObjectSystemObject) throw Refusal{join(at, "id"), "1 is the system object"};
  }
  if (auto* x = member(v, "uid")) d.uid = text(*x, join(at, "uid"));
  if (auto* x = member(v, "nominalSampleRate")) d.nominalSampleRate = number(*x, join(at, "nominalSampleRate"));
}

void readTapFormat(const json& v, AudioStreamBasicDescription& f) {
  const std::string at = "tapFormat";
  expectObject(v, at,
               {"mSampleRate", "mFormatID", "mFormatFlags", "mBytesPerPacket", "mFramesPerPacket", "mBytesPerFrame",
                "mChannelsPerFrame", "mBitsPerChannel", "mReserved"});
  if (auto* x = member(v, "mSampleRate")) f.mSampleRate = number(*x, join(at, "mSampleRate"));
  // "lpcm" and 1819304813 mean the same here.
  if (auto* x = member(v, "mFormatID")) f.mFormatID = code(*x, join(at, "mFormatID"), true);
  // Pointers to members let one loop read all the 32-bit fields. A name added here must also be in
  // the list given to expectObject() above, which otherwise refuses it first. The values are not
  // compared with each other; SignalGenerator tests whether the frame size fits the samples.
  const std::pair<const char*, uint32_t AudioStreamBasicDescription::*> fields[] = {
      {"mFormatFlags", &AudioStreamBasicDescription::mFormatFlags},
      {"mBytesPerPacket", &AudioStreamBasicDescription::mBytesPerPacket},
      {"mFramesPerPacket", &AudioStreamBasicDescription::mFramesPerPacket},
      {"mBytesPerFrame", &AudioStreamBasicDescription::mBytesPerFrame},
      {"mChannelsPerFrame", &AudioStreamBasicDescription::mChannelsPerFrame},
      {"mBitsPerChannel", &AudioStreamBasicDescription::mBitsPerChannel},
      {"mReserved", &AudioStreamBasicDescription::mReserved},
  };
  for (const auto& [name, field] : fields) {
    if (auto* x = member(v, name)) f.*field = unsigned32(*x, join(at, name));
  }
}

void readAggregate(const json& v, Scenario::Aggregate& a) {
  const std::string at = "aggregate";
  expectObject(v, at, {"nominalSampleRate", "inputBuffers"});
  if (auto* x = member(v, "nominalSampleRate")) a.nominalSampleRate = number(*x, join(at, "nominalSampleRate"));
  if (auto* x = member(v, "inputBuffers")) {
    a.inputBuffers = uint32_t(wholeNumber(*x, join(at, "inputBuffers"), 0, kMaxInputBuffers));
  }
}

// Fills s and, for a file signal, loads the samples at once, so that an unreadable file refuses
// the scenario at load time. The kind stays a sine unless it is named: a "path" alone does not
// make a file signal.
void readSignal(const json& v, SimSignal& s, const std::string& baseDir) {
  const std::string at = "io.signal";
  expectObject(v, at, {"kind", "frequency", "level", "path"});
  if (auto* x = member(v, "kind")) {
    std::string kind = text(*x, join(at, "kind"));
    if (kind == "sine") {
      s.kind = SimSignal::Kind::Sine;
    } else if (kind == "silence") {
      s.kind = SimSignal::Kind::Silence;
    } else if (kind == "file") {
      s.kind = SimSignal::Kind::File;
    } else {
      throw Refusal{join(at, "kind"), "expected \"sine\", \"silence\" or \"file\""};
    }
  }
  if (auto* x = member(v, "frequency")) s.frequency = number(*x, join(at, "frequency"));
  if (auto* x = member(v, "level")) s.level = number(*x, join(at, "level"));
  if (auto* x = member(v, "path")) s.path = text(*x, join(at, "path"));
  // The other keys are type-checked for any kind, but the path is resolved and read for a file
  // signal only.
  if (s.kind != SimSignal::Kind::File) return;
  if (s.path.empty()) throw Refusal{join(at, "path"), "a file signal needs the path of its samples"};
  // With the scenario in "/tmp/s", "a.raw" becomes "/tmp/s/a.raw"; an absolute path stays as it
  // is. Looking at the first character relies on the empty path having been refused just above.
  if (s.path[0] != '/' && !baseDir.empty()) s.path = baseDir + "/" + s.path;
  std::string bytes, why;
  if (!readWholeFile(s.path, bytes, why)) throw Refusal{join(at, "path"), "cannot read " + s.path + ": " + why};
  s.samples.assign(bytes.begin(), bytes.end());
}

void readIo(const json& v, Scenario::Io& io, const std::string& baseDir) {
  const std::string at = "io";
  expectObject(v, at, {"framesPerCycle", "cycleRate", "leadingBuffers", "signal", "pauses"});
  if (auto* x = member(v, "framesPerCycle")) {
    io.framesPerCycle = uint32_t(wholeNumber(*x, join(at, "framesPerCycle"), 1, kMaxFramesPerCycle));
  }
  if (auto* x = member(v, "cycleRate")) {
    io.cycleRate = number(*x, join(at, "cycleRate"));
    // The negated comparison refuses 0, negative values and NaN; isfinite() adds infinity.
    if (!(io.cycleRate > 0) || !std::isfinite(io.cycleRate)) {
      throw Refusal{join(at, "cycleRate"), "expected a number of frames per second above 0"};
    }
  }
  if (auto* x = member(v, "leadingBuffers")) {
    io.leadingBuffers = uint32_t(wholeNumber(*x, join(at, "leadingBuffers"), 0, kMaxLeadingBuffers));
  }
  if (auto* x = member(v, "signal")) readSignal(*x, io.signal, baseDir);
  if (auto* x = member(v, "pauses")) {
    if (!x->is_array()) throw Refusal{join(at, "pauses"), "expected a list"};
    for (size_t i = 0; i < x->size(); ++i) {
      // Gives paths such as "io.pauses[2].at", counting from 0.
      const std::string key = join(at, "pauses") + "[" + std::to_string(i) + "]";
      const json& p = (*x)[i];
      expectObject(p, key, {"at", "seconds"});
      // A pause that leaves out "at" begins at 0, and one that leaves out "seconds" has no length.
      // Pauses keep the order of the file, unlike changes, which are sorted.
      SimPause pause;
      if (auto* y = member(p, "at")) pause.at = seconds(*y, join(key, "at"));
      if (auto* y = member(p, "seconds")) pause.seconds = seconds(*y, join(key, "seconds"));
      io.pauses.push_back(pause);
    }
  }
}

// Appends one entry per list item, and keeps pids unique so that a lookup by pid can match one
// process at most.
void readProcesses(const json& v, std::vector<SimProcess>& processes) {
  if (!v.is_array()) throw Refusal{"processes", "expected a list"};
  if (v.size() > kMaxProcesses) throw Refusal{"processes", "at most " + std::to_string(kMaxProcesses) + " processes"};
  std::set<int32_t> pids;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string key = "processes[" + std::to_string(i) + "]";
    const json& p = v[i];
    expectObject(p, key, {"pid", "playing"});
    SimProcess process;
    const json* pid = member(p, "pid");
    // Required, because the default pid of 0 lies outside the range accepted below.
    if (!pid) throw Refusal{join(key, "pid"), "missing: a process needs its id"};
    process.pid = int32_t(wholeNumber(*pid, join(key, "pid"), 1, std::numeric_limits<int32_t>::max()));
    // insert() reports false when the pid is already in the set.
    if (!pids.insert(process.pid).second) throw Refusal{join(key, "pid"), "named twice"};
    if (auto* x = member(p, "playing")) {
      if (!x->is_boolean()) throw Refusal{join(key, "playing"), "expected true or false"};
      process.playing = x->get<bool>();
    }
    processes.push_back(process);
  }
}

// The keys here are call names, not fixed fields, so they are checked through simCallNamed()
// instead of expectObject().
void readFail(const json& v, std::map<SimCall, OSStatus>& fail) {
  if (!v.is_object()) throw Refusal{"fail", "expected an object"};
  for (const auto& item : v.items()) {
    const std::string key = join("fail", item.key());
    auto call = simCallNamed(item.key());
    if (!call) throw Refusal{key, "unknown call"};
    const json& value = item.value();
    if (isFourChars(value)) {
      // The characters are packed into the status: "nope" gives 0x6E6F7065. Printable ASCII leaves
      // the top bit clear, so such a status is never negative.
      fail[*call] = OSStatus(fourCharCode(value.get<std::string>()));
    } else if (value.is_number()) {
      // Signed, so that negative statuses such as -50 can be given as they are.
      fail[*call] = OSStatus(wholeNumber(value, key, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max()));
    } else {
      throw Refusal{key, "expected a status: a whole number or four characters"};
    }
  }
}

void readChanges(const json& v, std::vector<SimChange>& changes) {
  if (!v.is_array()) throw Refusal{"changes", "expected a list"};
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string key = "changes[" + std::to_string(i) + "]";
    const json& c = v[i];
    expectObject(c, key, {"at", "object", "selector"});
    SimChange change;
    if (auto* x = member(c, "at")) change.at = seconds(*x, join(key, "at"));
    if (auto* x = member(c, "object")) {
      std::string object = text(*x, join(key, "object"));
      if (object == "system") {
        change.object = SimObject::System;
      } else if (object == "outputDevice") {
        change.object = SimObject::OutputDevice;
      } else if (object == "tap") {
        change.object = SimObject::Tap;
      } else if (object == "aggregate") {
        change.object = SimObject::Aggregate;
      } else {
        throw Refusal{join(key, "object"), "expected \"system\", \"outputDevice\", \"tap\" or \"aggregate\""};
      }
    }
    const json* selector = member(c, "selector");
    if (!selector) throw Refusal{join(key, "selector"), "missing: a change needs the selector it announces"};
    // False: a selector must be written as four characters, and a number is refused.
    change.selector = code(*selector, join(key, "selector"), false);
    changes.push_back(change);
  }
  // The sort is stable, so changes announced at the same moment keep the order they have in the
  // file.
  std::stable_sort(changes.begin(), changes.end(), [](const SimChange& a, const SimChange& b) { return a.at < b.at; });
}

// Sizes that one IO cycle would need, checked once so that delivery never allocates without bound.
void checkCycleSize(const Scenario& s) {
  const auto& f = s.tapFormat;
  bool separate = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  // Interleaved channels share one buffer, and there the byte limit below bounds them through the
  // frame size.
  if (separate && f.mChannelsPerFrame > kMaxSeparateChannels) {
    throw Refusal{"tapFormat.mChannelsPerFrame",
                  "at most " + std::to_string(kMaxSeparateChannels) + " channels when non-interleaved"};
  }
  // Widened before multiplying, since the product can pass 32 bits: 1048576 frames of 8192 bytes
  // make 8589934592. The defaults give 480 * 4 = 1920 bytes.
  uint64_t bytes = uint64_t(s.io.framesPerCycle) * f.mBytesPerFrame;
  if (bytes > kMaxCycleBufferBytes) {
    throw Refusal{"io.framesPerCycle", "a cycle of " + std::to_string(bytes) + " bytes per buffer is too large (at most " +
                                           std::to_string(kMaxCycleBufferBytes) + ")"};
  }
}

Scenario readScenario(const json& root, const std::string& baseDir) {
  // expectObject() would refuse this too; the check here words the message for the top level,
  // which has no key to name.
  if (!root.is_object()) throw Refusal{"", "expected a JSON object at the top level"};
  expectObject(root, "",
               {"outputDevice", "tapFormat", "aggregate", "io", "processes", "fail", "emptyUID", "changes"});
  Scenario s;
  if (auto* x = member(root, "outputDevice")) readOutputDevice(*x, s.outputDevice);
  if (auto* x = member(root, "tapFormat")) readTapFormat(*x, s.tapFormat);
  if (auto* x = member(root, "aggregate")) readAggregate(*x, s.aggregate);
  if (auto* x = member(root, "io")) readIo(*x, s.io, baseDir);
  if (auto* x = member(root, "processes")) readProcesses(*x, s.processes);
  if (auto* x = member(root, "fail")) readFail(*x, s.fail);
  if (auto* x = member(root, "emptyUID")) {
    if (!x->is_boolean()) throw Refusal{"emptyUID", "expected true or false"};
    s.emptyUID = x->get<bool>();
  }
  if (auto* x = member(root, "changes")) readChanges(*x, s.changes);
  // Has to come after both "io" and "tapFormat" are read, as it multiplies a value of one by a
  // value of the other, either of which may be a default.
  checkCycleSize(s);
  return s;
}

// Leaves load.scenario empty, which is how a caller recognises a refusal. An empty key gives
// "scenario a.json: not JSON: ..." with nothing in between.
ScenarioLoad refused(const std::string& name, const std::string& key, const std::string& what) {
  ScenarioLoad load;
  load.error = "scenario " + name + ": " + (key.empty() ? "" : key + ": ") + what;
  return load;
}

}  // namespace

// The match is exact, including case; any other name gives nullopt.
std::optional<SimCall> simCallNamed(std::string_view name) {
  for (const auto& [n, call] : kCallNames) {
    if (name == n) return call;
  }
  return std::nullopt;
}

ScenarioLoad parseScenario(std::string_view textIn, const std::string& name, const std::string& baseDir) {
  try {
    json root;
    try {
      root = json::parse(textIn.begin(), textIn.end());
    } catch (const json::parse_error& e) {
      // Drop the library's "[json.exception.parse_error.N] " prefix; keep where and why.
      std::string why = e.what();
      // The prefix is cut only when the message starts with it; a message of another shape is kept
      // whole.
      if (auto cut = why.find("] "); why.rfind("[json.exception", 0) == 0 && cut != std::string::npos) {
        why = why.substr(cut + 2);
      }
      return refused(name, "", "not JSON: " + why);
    }
    ScenarioLoad load;
    load.scenario = readScenario(root, baseDir);
    return load;
  } catch (const Refusal& r) {
    return refused(name, r.key, r.what);
  } catch (const std::exception& e) {
    // Catches what the handlers above let through, such as a failed allocation or the JSON
    // library's other exception types.
    return refused(name, "", std::string("cannot be read: ") + e.what());
  }
}

ScenarioLoad loadScenarioFile(const std::string& path) {
  std::string content, why;
  if (!readWholeFile(path, content, why)) return refused(path, "", "cannot read: " + why);
  auto slash = path.rfind('/');
  // "a.json" gives an empty folder (the working directory), "/a.json" gives "/", and "/x/a.json"
  // gives "/x".
  std::string baseDir = slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
  return parseScenario(content, path, baseDir);
}
