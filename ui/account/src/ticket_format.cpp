/*
 * Helpers that turn ticket data into display text and page locations and write a returned status
 * into a list; they keep no state of their own.
 */
#include "ui/account/ticket_format.hpp"

#include <fmt/format.h>

#include <QDateTime>

#include "base/ascii.hpp"
#include "ui/api/records/date_time.hpp"
#include "ui/api/records/lines.hpp"
#include "ui/pages/location.hpp"

namespace tarnix::ui {

// Text that does not parse comes back unchanged. A UTC time is moved to the local zone first, and
// nothing is zero-padded: a local 09:05:02 on 7 March gives "3/7 9:5:2".
std::string formatTicketTime(const std::string& text) {
  const auto parsed = tryParseDateTime(text);
  if (!parsed) return text;
  QDateTime when(QDate(parsed->year, parsed->month, parsed->day),
                 QTime(parsed->hour, parsed->minute, parsed->second),
                 parsed->utc ? Qt::UTC : Qt::LocalTime);
  if (parsed->utc) when = when.toLocalTime();
  const QDate date = when.date();
  const QTime time = when.time();
  return fmt::format("{}/{} {}:{}:{}", date.month(), date.day(), time.hour(), time.minute(),
                     time.second());
}

bool isClosedTicket(std::string_view status) {
  return base::ascii_iequals(status, "closed");
}

bool isOwnTicketMessage(const TicketMessage& message) {
  return message.rev_user_nick_name == kSupportAccount;
}

std::string ticketDetailLocation(const TicketRecord& ticket) {
  return buildLocation("/work_order_desc",
                       {{"param", encodeLineParam(ticketRecordToJson(ticket).dump())}});
}

bool applyReturnedStatus(std::vector<TicketRecord>& tickets, std::int64_t id,
                         const std::string& status) {
  bool changed = false;
  // The loop does not stop at the first match, so duplicates of an id stay in step. A ticket that
  // already has the status does not count as changed.
  for (TicketRecord& ticket : tickets) {
    if (ticket.id == id && ticket.status != status) {
      ticket.status = status;
      changed = true;
    }
  }
  return changed;
}

}  // namespace tarnix::ui
