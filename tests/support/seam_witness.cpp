#include "support/seam_witness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <utility>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/signal_analysis.h"

using Clock = std::chrono::steady_clock;

// At 16000 Hz this gives 800 samples, which hold 22 whole periods of a 440 Hz tone.
size_t seamBlock(double rate) { return size_t(std::lround(rate / 20)); }

std::vector<Seam> seamsOf(std::span<const int16_t> samples, double rate, double frequency, Clock::time_point start) {
  const size_t block = seamBlock(rate);
  const ToneTrack track = trackTone(samples, rate, frequency, block);
  std::vector<Seam> seams;
  if (track.blocks == 0) return seams;
  std::vector<double> sorted = track.levels;
  // The median is taken on a copy because track.levels must stay in time order for the loop below.
  // A few broken blocks hardly move a median, whereas they would drag a mean.
  std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() / 2), sorted.end());
  const double usual = sorted[sorted.size() / 2];
  for (size_t i = 0; i < track.blocks; ++i) {
    const double off = track.levels[i] - usual;
    // Block 0 has no predecessor and its step is 0, so only its level can flag it.
    if (std::fabs(off) <= 0.1 && track.steps[i] <= kMaxPhaseStep) continue;
    const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(double(i * block) / rate));
    seams.push_back({at, off, track.steps[i]});
  }
  return seams;
}

bool seamNear(const std::vector<Seam>& seams, Clock::time_point from, Clock::time_point to) {
  return std::any_of(seams.begin(), seams.end(), [&](const Seam& seam) {
    return seam.at >= from - kSeamNear && seam.at <= to + kSeamNear;
  });
}

SamplePart longestPartClearOf(const std::vector<Seam>& seams, size_t from, size_t count, double rate,
                              Clock::time_point start) {
  // Each seam keeps out its block and kSeamNear either side, in samples of the capture.
  const double margin = std::chrono::duration<double>(kSeamNear).count() * rate;
  std::vector<std::pair<double, double>> out;
  for (const Seam& seam : seams) {
    const double at = std::chrono::duration<double>(seam.at - start).count() * rate;
    out.emplace_back(at - margin, at + double(seamBlock(rate)) + margin);
  }
  std::sort(out.begin(), out.end());
  SamplePart best;
  double clear = double(from);  // the first sample no seam seen so far keeps out
  const double end = double(from + count);
  auto offer = [&](double until) {
    const double first = std::ceil(std::max(clear, double(from)));
    const double last = std::floor(std::min(until, end));
    if (last > first && size_t(last - first) > best.count) best = {size_t(first), size_t(last - first)};
  };
  for (const auto& [first, last] : out) {
    offer(first);
    clear = std::max(clear, last);
  }
  offer(end);
  return best;
}

// The clock is read before parec is launched, so the recorder's sample 0 is really made a little
// later than started_. Times from the witness are estimates, which is one reason seamNear allows a
// margin.
SeamWitness::SeamWitness(const PrivatePulseServer& server, uint32_t sinkInput) : started_(Clock::now()) {
  recorder_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{findProgram("parec"), "--monitor-stream=" + std::to_string(sinkInput), "--raw",
                               "--format=s16le", "--rate=" + std::to_string(int(kRate)), "--channels=1",
                               "--latency-msec=20"},
      ChildOptions{.environment = server.clientEnvironment(), .stdinAtEnd = true});
}

std::vector<Seam> SeamWitness::seamsHeard(double frequency) {
  std::vector<int16_t> heard = samplesFromBytes(recorder_->stdoutBytes());
  // The witness's first moments are its own start.
  auto first = std::find_if(heard.begin(), heard.end(), [](int16_t s) { return std::abs(s) > 328; });
  // Skips the silence before the tone and 0.2 s (3200 samples) more. The clamp makes a recording
  // without any tone an empty span, which yields no seams.
  const size_t from = std::min(heard.size(), size_t(first - heard.begin()) + size_t(kRate * 0.2));
  return seamsOf(std::span<const int16_t>(heard).subspan(from), kRate, frequency,
                 started_ + std::chrono::microseconds(int64_t(double(from) / kRate * 1e6)));
}

void expectNoSeamOfTheCaptures(const std::string& label, std::span<const int16_t> capture, double rate,
                               Clock::time_point captureStart, double frequency, SeamWitness& witness) {
  const std::vector<Seam> server = witness.seamsHeard(frequency);
  const std::vector<Seam> seams = seamsOf(capture, rate, frequency, captureStart);
  const size_t block = seamBlock(rate);
  // seamsOf returns only the blocks over a limit, so the tone is tracked again to get the largest
  // step among the good blocks too.
  const ToneTrack track = trackTone(capture, rate, frequency, block);
  double largestStep = 0;
  std::string own;
  size_t serversSeams = 0;
  for (size_t i = 0; i < track.blocks; ++i) {
    const auto at = captureStart + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(double(i * block) / rate));
    if (!seamNear(server, at)) largestStep = std::max(largestStep, track.steps[i]);
  }
  for (const Seam& seam : seams) {
    if (seamNear(server, seam.at)) {
      ++serversSeams;
      continue;
    }
    char line[160];
    std::snprintf(line, sizeof line, "  at %.3f s: level %+.2f dB, phase step %.4f rad\n",
                  std::chrono::duration<double>(seam.at - captureStart).count(), seam.levelOff, seam.step);
    own += line;
  }
  std::printf("[ seams    ] %s %s: %zu seams in %zu blocks, %zu of them the server's (a second client heard them); "
              "largest phase step outside those %.4f rad (%.1f us); level %.3f to %.3f dBFS\n",
              serverKind().c_str(), label.c_str(), seams.size(), track.blocks, serversSeams, largestStep,
              largestStep / (2 * std::numbers::pi * frequency) * 1e6, track.lowestDbfs, track.highestDbfs);
  // The second check keeps a short or empty capture from passing for want of seams: at least 41
  // blocks, about 2 s, are needed.
  EXPECT_TRUE(own.empty()) << "seams of the capture's own in the steady tone:\n" << own;
  EXPECT_GT(track.blocks, 40u);
}

std::vector<SinkInput> sinkInputsOn(const PrivatePulseServer& server) {
  std::vector<SinkInput> found;
  nlohmann::json inputs = nlohmann::json::parse(server.pactl({"-f", "json", "list", "sink-inputs"}).output, nullptr, false);
  if (!inputs.is_array()) return found;
  for (const auto& input : inputs) {
    SinkInput entry;
    entry.index = input.value("index", 0u);
    entry.sink = input.value("sink", 0u);
    if (input.contains("properties") && input["properties"].contains("application.process.id")) {
      entry.pid = pid_t(std::atol(input["properties"]["application.process.id"].get<std::string>().c_str()));
    }
    if (input.contains("properties")) entry.binary = input["properties"].value("application.process.binary", "");
    found.push_back(entry);
  }
  return found;
}
