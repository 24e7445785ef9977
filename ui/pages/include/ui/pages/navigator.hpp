// The navigator: the route table, the "/home" redirect and the page stack.
// Pages reach it through their PageContext and use three operations: go (the
// location's page replaces the whole stack), push (on top of the current page)
// and pop (back to the page below); replace swaps the top page for another.
#pragma once

#include <QStackedWidget>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

namespace tarnix::ui {

// Builds the page of a location. The result belongs to the navigator.
using PageFactory = std::function<QWidget*(PageContext&, const RouteParams&)>;

struct Route {
  std::string path;
  PageFactory build;
};

struct RouteTable {
  std::vector<Route> routes;  // in declaration order; the first matching path wins
  PageFactory notFound;       // for paths no route has
};

// What the "/home" redirect needs of the connection state.
struct ConnectionProbe {
  std::function<bool()> lineConnected;                     // the state is Connected
  std::function<std::optional<std::string>()> currentTag;  // tag of the running line's request
};

inline constexpr std::string_view kHomeLocation = "/home";
inline constexpr std::string_view kSplashLocation = "/splash";
inline constexpr std::string_view kDesktopHomeLocation = "/desktop_home";
inline constexpr std::string_view kConnectLocation = "/tarnix";

// The location "/home" stands for: the connect page of the running line
// (type, auto "false", param) while one is connected and still in the line
// store, "/desktop_home" otherwise. None for any other path.
std::optional<std::string> redirectHome(std::string_view location, const ConnectionProbe& probe,
                                        const LinesStore& lines);

// "/splash", or the route the platform hands the application when it is
// neither empty nor "/".
std::string startLocation(std::optional<std::string_view> platformRoute = std::nullopt);

class Navigator : public QWidget {
  Q_OBJECT

 public:
  // The context's navigator is set to this one.
  Navigator(PageContext& context, RouteTable table, ConnectionProbe probe,
            QWidget* parent = nullptr);
  ~Navigator() override;

  // The stack becomes the one page of the location.
  void go(std::string_view location);
  // The location's page goes on top of the current one, which stays alive.
  void push(std::string_view location);
  // The location's page takes the top page's place (the only one's, or the
  // first when the stack is empty).
  void replace(std::string_view location);
  // Removes the top page; false (and nothing changes) when it is the only one.
  bool pop();

  // The location of the top page, after the redirect; "" before the first
  // navigation. While a page is being built it is already that page's.
  const std::string& currentLocation() const;
  std::vector<std::string> stackLocations() const;
  QWidget* currentPage() const;
  int depth() const { return static_cast<int>(entries_.size()); }

  const RouteTable& table() const { return table_; }

 signals:
  void locationChanged(const QString& location);

 private:
  struct Entry {
    std::string location;
    QWidget* page = nullptr;
  };

  std::string resolve(std::string_view location) const;
  QWidget* build(const std::string& location);
  void retire(QWidget* page);
  void showTop();

  PageContext& context_;
  RouteTable table_;
  ConnectionProbe probe_;
  QStackedWidget* stack_;
  std::vector<Entry> entries_;
};

}  // namespace tarnix::ui
