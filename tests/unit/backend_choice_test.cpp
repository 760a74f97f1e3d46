// chooseBackend: which backend audio-tap uses, from AUDIO_TAP_BACKEND and whether a PipeWire
// server answers on the socket the environment names; and unixSocketAnswers on real sockets.
#include "platform/hardware/backend_choice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "support/temporary_folder.h"

namespace {

using Environment = std::map<std::string, std::string>;

// The map stands in for the process environment, so a case neither reads nor changes real
// variables. A missing key means an unset variable, which is distinct from one set to an empty
// value.
struct ChoiceCase {
  const char* name;
  Environment environment;
  bool nativeByDefault;
  std::string answering;           // the one socket path that answers ("" none)
  std::optional<Backend> backend;  // nothing: refused
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the struct's raw contents.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// A recognised AUDIO_TAP_BACKEND value decides alone, whatever the socket or the default says. In
// the row without a runtime folder the bare relative name would answer, yet pulse is expected, so
// that name must not be tried by itself. When both folders are set, an answer in the second one
// does not count.
const ChoiceCase kCases[] = {
    {"forced pulse", {{"AUDIO_TAP_BACKEND", "pulse"}, {"XDG_RUNTIME_DIR", "/r"}}, true, "/r/pipewire-0", Backend::pulse},
    {"forced pipewire without a socket", {{"AUDIO_TAP_BACKEND", "pipewire"}}, true, "", Backend::pipewire},
    {"forced pipewire while pulse is the default", {{"AUDIO_TAP_BACKEND", "pipewire"}}, false, "", Backend::pipewire},
    {"unknown value", {{"AUDIO_TAP_BACKEND", "alsa"}}, true, "", std::nullopt},
    {"a different case is unknown", {{"AUDIO_TAP_BACKEND", "PipeWire"}}, true, "", std::nullopt},
    {"pulse while native is not the default", {{"XDG_RUNTIME_DIR", "/r"}}, false, "/r/pipewire-0", Backend::pulse},
    {"empty means automatic", {{"AUDIO_TAP_BACKEND", ""}, {"XDG_RUNTIME_DIR", "/r"}}, true, "/r/pipewire-0",
     Backend::pipewire},
    {"the session's socket answers", {{"XDG_RUNTIME_DIR", "/r"}}, true, "/r/pipewire-0", Backend::pipewire},
    {"no socket answers", {{"XDG_RUNTIME_DIR", "/r"}}, true, "", Backend::pulse},
    {"no runtime folder", {}, true, "pipewire-0", Backend::pulse},
    {"PIPEWIRE_RUNTIME_DIR comes first", {{"PIPEWIRE_RUNTIME_DIR", "/p"}, {"XDG_RUNTIME_DIR", "/r"}}, true,
     "/p/pipewire-0", Backend::pipewire},
    {"not the other folder", {{"PIPEWIRE_RUNTIME_DIR", "/p"}, {"XDG_RUNTIME_DIR", "/r"}}, true, "/r/pipewire-0",
     Backend::pulse},
    {"PIPEWIRE_REMOTE names a socket in the folder", {{"PIPEWIRE_REMOTE", "other-0"}, {"XDG_RUNTIME_DIR", "/r"}},
     true, "/r/other-0", Backend::pipewire},
    {"PIPEWIRE_REMOTE as a path", {{"PIPEWIRE_REMOTE", "/s/pw"}}, true, "/s/pw", Backend::pipewire},
};

class Choices : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Choices, FollowTheVariableAndTheSocket) {
  const ChoiceCase& c = GetParam();
  auto environment = [&c](const char* name) -> std::optional<std::string> {
    auto found = c.environment.find(name);
    return found != c.environment.end() ? std::optional<std::string>(found->second) : std::nullopt;
  };
  auto answers = [&c](const std::string& path) { return !c.answering.empty() && path == c.answering; };
  const BackendChoice choice = chooseBackend(environment, answers, c.nativeByDefault);
  EXPECT_EQ(choice.backend, c.backend);
  auto named = c.environment.find("AUDIO_TAP_BACKEND");
  EXPECT_EQ(choice.automatic, named == c.environment.end() || named->second.empty());
  if (!c.backend) {
    EXPECT_NE(choice.error.find("AUDIO_TAP_BACKEND"), std::string::npos) << choice.error;
  }
}

// Test names may hold only letters, digits and underscores, so "no socket answers" becomes
// no_socket_answers. Names must still differ after the replacement, since GoogleTest requires
// unique ones.
INSTANTIATE_TEST_SUITE_P(, Choices, testing::ValuesIn(kCases), [](const testing::TestParamInfo<ChoiceCase>& info) {
  std::string name = info.param.name;
  // The cast matters because std::isalnum is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Takes one path through its states in order: absent, bound, listening, closed.
TEST(UnixSocketAnswers, OnlyWhileSomethingListens) {
  TemporaryFolder folder("backend-choice");
  const std::string path = folder / "pipewire-0";
  EXPECT_FALSE(unixSocketAnswers(path));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zero-initialised and the copy stops one byte short, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // After bind the socket file exists, so finding the file is not enough to count as an answer.
  EXPECT_FALSE(unixSocketAnswers(path)) << "bound but not listening";
  // From here the kernel queues connections by itself, which is why the test needs no accept call.
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_TRUE(unixSocketAnswers(path));
  ::close(listener);
  // Closing the descriptor does not remove the socket file, so this checks a leftover path with no
  // listener behind it.
  EXPECT_FALSE(unixSocketAnswers(path)) << "closed";
  EXPECT_FALSE(unixSocketAnswers(folder / std::string(200, 'x'))) << "too long for a socket address";
}

}  // namespace
