/*
 * Turns the list of route names into a table of page factories. For each route a factory supplied
 * by path comes first, then a built-in one that may read the route's parameters into a record for
 * a supplied page, with a placeholder page where there is none. On the routes that need a record,
 * parameters that do not give one lead to the not-found page.
 */
#include "ui/pages/app_routes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ui/i18n/app_logger.hpp"
#include "ui/pages/not_found_page.hpp"
#include "ui/pages/placeholder_page.hpp"
#include "ui/pages/welcome_page.hpp"

namespace tarnix::ui {

namespace {

// The record a "param" value carries, read by `read`; none (with a log line)
// when the value is missing, not base64, not JSON or not such a record.
template <class Record>
std::optional<Record> recordFrom(const RouteParams& params, RecordReader<Record> read) {
  // A missing value ends here without a log line; the later failures each write one.
  const auto param = params.value("param");
  if (!param) return std::nullopt;
  const auto text = decodeLineParam(*param);
  if (!text) {
    logError("route parameter is not base64", text.error().text);
    return std::nullopt;
  }
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // read() gets it.
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    logError("route parameter is not JSON");
    return std::nullopt;
  }
  auto record = read(json);
  if (!record) {
    logError("route parameter is not the expected record", record.error().text);
    return std::nullopt;
  }
  return *std::move(record);
}

// The length is passed along because a view need not end in a null byte.
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QWidget* placeholder(std::string_view path, std::string_view page, const std::string& detail = {}) {
  return new PlaceholderPage(q(path), q(page), QString::fromStdString(detail));
}

// Text for the placeholder page. A target that holds neither kind of line reads "no line".
std::string describe(const ConnectTarget& target) {
  std::string line = "no line";
  if (const auto* node = std::get_if<SharedNode>(&target.line)) {
    line = fmt::format("share {} {}", sharedNodeTag(node->id), node->node_name);
  } else if (const auto* special = std::get_if<SpecialLine>(&target.line)) {
    line = fmt::format("special {} {}", specialLineTag(special->id), special->package_name);
  }
  return fmt::format("{}, auto {}", line, target.autoStart ? "true" : "false");
}

}  // namespace

// None makes the route show its not-found page: the type is missing or unknown, or its record
// cannot be read. "empty" is a valid target without a line and returns before auto and param are
// looked at.
std::optional<ConnectTarget> connectTargetFrom(const RouteParams& params) {
  const std::optional<std::string> type = params.value("type");
  if (!type) return std::nullopt;
  ConnectTarget target;
  if (*type == "empty") return target;
  // Only the exact text "true" counts; a missing auto compares unequal and gives false.
  target.autoStart = params.value("auto") == "true";
  if (*type == "share") {
    auto node = recordFrom<SharedNode>(params, &readSharedNode);
    if (!node) return std::nullopt;
    target.line = *std::move(node);
    return target;
  }
  if (*type == "special") {
    auto line = recordFrom<SpecialLine>(params, &readSpecialLine);
    if (!line) return std::nullopt;
    target.line = *std::move(line);
    return target;
  }
  return std::nullopt;
}

std::optional<TicketRecord> ticketFrom(const RouteParams& params) {
  return recordFrom<TicketRecord>(params, &readTicketRecord);
}

// Cannot fail: a missing topic or tag stays none, which differs from one given as empty text.
CommonIssueTopic commonIssueTopicFrom(const RouteParams& params) {
  return {params.value("topic"), params.value("tag")};
}

RouteTable buildAppRoutes(AppPages pages) {
  RouteTable table;
  // Holds a callable in either case, so the routes below call it unchecked. They take copies of
  // it, as the table does.
  PageFactory notFound =
      pages.notFound ? pages.notFound : PageFactory([](PageContext& context, const RouteParams&) {
        return new NotFoundPage(context);
      });
  table.notFound = notFound;

  for (const RouteName& name : kAppRoutes) {
    const std::string_view path = name.path;
    const std::string_view page = name.page;
    PageFactory build;
    // A factory in byPath replaces even the special routes below and gets the raw parameters. An
    // entry with an empty function is passed over.
    if (auto own = pages.byPath.find(path); own != pages.byPath.end() && own->second) {
      build = own->second;
    } else if (path == "/splash") {
      build = [](PageContext& context, const RouteParams&) { return new WelcomePage(context); };
    } else if (path == "/tarnix") {
      // The lambdas outlive pages, so they copy the callbacks they need. path and page stay views,
      // so the strings in kAppRoutes must live as long as the table.
      build = [connect = pages.connect, notFound, path, page](PageContext& context,
                                                              const RouteParams& params) {
        const auto target = connectTargetFrom(params);
        // Tested before connect, so a supplied page gets only targets that could be read.
        if (!target) return notFound(context, params);
        if (connect) return connect(context, *target);
        return placeholder(path, page, describe(*target));
      };
    } else if (path == "/work_order_desc") {
      build = [detail = pages.ticketDetail, notFound, path, page](PageContext& context,
                                                                  const RouteParams& params) {
        const auto ticket = ticketFrom(params);
        if (!ticket) return notFound(context, params);
        if (detail) return detail(context, *ticket);
        return placeholder(path, page, fmt::format("ticket {} {}", ticket->id, ticket->title));
      };
    } else if (path == "/common_issue_page") {
      build = [issues = pages.commonIssues, path, page](PageContext& context,
                                                        const RouteParams& params) {
        const CommonIssueTopic topic = commonIssueTopicFrom(params);
        if (issues) return issues(context, topic);
        return placeholder(path, page,
                           fmt::format("topic {}, tag {}", topic.topic.value_or("none"),
                                       topic.tag.value_or("none")));
      };
    } else if (path == "/agreement" || path == "/privacy") {
      // Chosen once while the table is built, not at each visit.
      const std::string_view asset = path == "/agreement" ? kAgreementAsset : kPrivacyAsset;
      build = [document = pages.document, asset, path, page](PageContext& context,
                                                             const RouteParams&) {
        if (document) return document(context, asset);
        return placeholder(path, page, std::string(asset));
      };
    } else {
      build = [path, page](PageContext&, const RouteParams&) { return placeholder(path, page); };
    }
    table.routes.push_back({std::string(path), std::move(build)});
  }
  return table;
}

}  // namespace tarnix::ui
