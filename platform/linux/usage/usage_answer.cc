/*
 * Turns a usage request into a reply: it settles the range of days, asks the service for the rows,
 * and formats them as JSON or a table. Errors come back as a code with text for the error output,
 * and nothing is thrown for them here.
 */
#include "platform/linux/usage/usage_answer.h"

#include "companion/companion_verbs.h"

namespace tey {

ControlReply answerUsageRequest(UsageService& service, const ControlRequest& request,
                                const std::function<std::string(std::uint32_t)>& userName) {
  if (request.ids.size() > 1) {
    return {kCtlBadInput, "", "tey-filter-ctl: usage shows one application, or all\n"};
  }
  // Today is the asker's own, or the machine's for everyone's.
  const LocalDay today = service.today(request.user.value_or(0));
  const std::uint32_t days = request.days.value_or(1);
  // Both ends are included: with today as day 100, 7 days gives 94 to 100, and the default of 1
  // gives today alone.
  UsageQuery query{today - static_cast<LocalDay>(days) + 1, today, request.user, std::nullopt};
  if (!request.ids.empty()) query.app = request.ids.front();
  auto rows = service.rows(query);
  if (const auto* failure = std::get_if<Failure>(&rows)) {
    return {kCtlFailed, "", "tey-filter-ctl: " + failure->text() + "\n"};
  }
  const auto& found = std::get<std::vector<UsageRow>>(rows);
  return {0, request.json ? usageJson(found, query) : usageTable(found, query, userName), ""};
}

}  // namespace tey
