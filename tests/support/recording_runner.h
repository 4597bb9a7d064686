// A stand-in for running system tools: records each command line ("ip route add ...", the
// program's base name then its arguments) and answers from rules that tests set.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/net/sh.h"

namespace veltrune::testing {

class RecordingRunner {
 public:
  // Commands whose line starts with prefix answer with output, and fail with failure unless
  // it is empty. Later rules win over earlier ones.
  void answer(std::string prefix, std::string output, std::string failure = {}) {
    std::lock_guard lock(mu_);
    rules_.insert(rules_.begin(), Rule{std::move(prefix), std::move(output), std::move(failure)});
  }

  // Called (under the runner's lock) for each command before the rules; an answer it gives
  // wins. Lets a test change answers as calls go by.
  void intercept(std::function<std::optional<ShOutput>(const std::string& line)> f) {
    std::lock_guard lock(mu_);
    intercept_ = std::move(f);
  }

  CommandRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program.substr(program.rfind('/') + 1);
      for (const auto& a : args) line += " " + a;
      std::lock_guard lock(mu_);
      calls_.push_back(line);
      if (intercept_) {
        if (auto out = intercept_(line)) return *out;
      }
      for (const auto& r : rules_) {
        if (line.rfind(r.prefix, 0) != 0) continue;
        ShOutput out{r.output, {}};
        if (!r.failure.empty()) out.result = fail(line + ": " + r.failure + " " + r.output);
        return out;
      }
      return ShOutput{"", {}};
    };
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Forgets the calls, the rules and the interceptor.
  void reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    rules_.clear();
    intercept_ = nullptr;
  }

 private:
  struct Rule {
    std::string prefix, output, failure;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::function<std::optional<ShOutput>(const std::string&)> intercept_;
  std::vector<std::string> calls_;
};

}  // namespace veltrune::testing
