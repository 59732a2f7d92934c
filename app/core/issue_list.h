#pragma once
// A bounded list of validation findings: the first `limit` findings are kept
// in the order added, the rest only counted. finalise() returns the kept
// findings and, when some were dropped, one closing finding with the code
// "issue_limit_reached", `count` = the number dropped and the message "{n}
// {closing text}". Used by every workbook validation, each with its own
// finding record and closing text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velotrasan {

// Findings kept per list by the workbook validations.
inline constexpr std::size_t MAX_REPORTED_ISSUES = 200;

template <class Issue>
class BoundedIssueList {
public:
  BoundedIssueList(std::size_t limit, std::string closing_text)
      : limit_(limit), closing_text_(std::move(closing_text)) {}

  void add(Issue issue) {
    if (kept_.size() < limit_) {
      kept_.push_back(std::move(issue));
    } else {
      ++dropped_;
    }
  }
  std::size_t size() const noexcept { return kept_.size() + dropped_; }
  bool empty() const noexcept { return size() == 0; }

  std::vector<Issue> finalise() const {
    std::vector<Issue> out = kept_;
    if (dropped_ > 0) {
      Issue closing{};
      closing.code = "issue_limit_reached";
      closing.message = std::to_string(dropped_) + " " + closing_text_;
      closing.count = static_cast<std::int64_t>(dropped_);
      out.push_back(std::move(closing));
    }
    return out;
  }

private:
  std::size_t limit_;
  std::string closing_text_;
  std::vector<Issue> kept_;
  std::size_t dropped_ = 0;
};

}  // namespace velotrasan
