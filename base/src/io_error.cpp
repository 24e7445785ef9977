/*
 * Classifies error codes as IoKind values and renders them as text. One table drives this: it is
 * indexed by kind for names and messages, and searched by errno condition to classify codes of
 * other categories. An IoError pairs a code with optional texts of its own; where those exist,
 * display() and debug() show them in place of the code's message.
 */
#include "base/io_error.hpp"

#include <fmt/format.h>

#include <array>

#include "base/debug_text.hpp"

namespace tarnix::base {
namespace {

struct KindRow {
  IoKind kind;
  std::string_view name;     // Debug name
  std::string_view message;  // message of the bare code
  // errno conditions that are this kind; the first is the kind's own
  // equivalent. Up to three, unused ones are errc{} (0).
  std::array<std::errc, 3> conditions;
};

// In IoKind order.
constexpr KindRow kKinds[] = {
    {IoKind::NotFound, "NotFound", "entity not found", {std::errc::no_such_file_or_directory}},
    {IoKind::PermissionDenied,
     "PermissionDenied",
     "permission denied",
     {std::errc::permission_denied, std::errc::operation_not_permitted}},
    {IoKind::ConnectionRefused,
     "ConnectionRefused",
     "connection refused",
     {std::errc::connection_refused}},
    {IoKind::ConnectionReset, "ConnectionReset", "connection reset", {std::errc::connection_reset}},
    {IoKind::HostUnreachable, "HostUnreachable", "host unreachable", {std::errc::host_unreachable}},
    {IoKind::NetworkUnreachable,
     "NetworkUnreachable",
     "network unreachable",
     {std::errc::network_unreachable}},
    {IoKind::ConnectionAborted,
     "ConnectionAborted",
     "connection aborted",
     {std::errc::connection_aborted}},
    {IoKind::NotConnected, "NotConnected", "not connected", {std::errc::not_connected}},
    {IoKind::AddrInUse, "AddrInUse", "address in use", {std::errc::address_in_use}},
    {IoKind::AddrNotAvailable,
     "AddrNotAvailable",
     "address not available",
     {std::errc::address_not_available}},
    {IoKind::NetworkDown, "NetworkDown", "network down", {std::errc::network_down}},
    {IoKind::BrokenPipe, "BrokenPipe", "broken pipe", {std::errc::broken_pipe}},
    {IoKind::AlreadyExists, "AlreadyExists", "entity already exists", {std::errc::file_exists}},
    {IoKind::WouldBlock,
     "WouldBlock",
     "operation would block",
     {std::errc::operation_would_block, std::errc::resource_unavailable_try_again}},
    {IoKind::InvalidInput,
     "InvalidInput",
     "invalid input parameter",
     {std::errc::invalid_argument}},
    {IoKind::InvalidData, "InvalidData", "invalid data", {}},
    {IoKind::TimedOut, "TimedOut", "timed out", {std::errc::timed_out}},
    {IoKind::WriteZero, "WriteZero", "write zero", {}},
    {IoKind::Interrupted, "Interrupted", "operation interrupted", {std::errc::interrupted}},
    {IoKind::Unsupported,
     "Unsupported",
     "unsupported",
     {std::errc::function_not_supported, std::errc::operation_not_supported,
      std::errc::not_supported}},
    {IoKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file", {}},
    {IoKind::OutOfMemory, "OutOfMemory", "out of memory", {std::errc::not_enough_memory}},
    {IoKind::Other, "Other", "other error", {}},
    {IoKind::Uncategorized, "Uncategorized", "uncategorized error", {}},
};

// find_row() indexes by value, so row i must hold the kind numbered i + 1 and the last row must be
// Uncategorized. The check runs at compile time: a row that is missing or out of place fails the
// build.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i + 1) return false;
  }
  return std::size(kKinds) == static_cast<std::size_t>(IoKind::Uncategorized);
}
static_assert(rows_in_kind_order());

const KindRow* find_row(int value) {
  // Kinds start at 1, because an error_code with value 0 tests as no error.
  if (value < 1 || value > static_cast<int>(std::size(kKinds))) return nullptr;
  return &kKinds[value - 1];
}

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarnix.io"; }

  std::string message(int value) const override {
    const KindRow* row = find_row(value);
    return row ? std::string(row->message) : "unknown io error " + std::to_string(value);
  }

  // Lets a code of this category equal the errno condition of its kind, so NotFound compares equal
  // to no_such_file_or_directory. Only the first condition counts: PermissionDenied does not equal
  // operation_not_permitted, although kind() maps both errno values to it.
  std::error_condition default_error_condition(int value) const noexcept override {
    const KindRow* row = find_row(value);
    if (row && row->conditions[0] != std::errc{})
      return std::make_error_condition(row->conditions[0]);
    // Kinds without an errno counterpart, such as InvalidData, and unknown values stand for
    // themselves.
    return {value, *this};
  }
};

// Both categories carry errno values on POSIX, which is why debug() can print their codes in the
// Os form.
bool is_errno_category(const std::error_category& category) {
  return category == std::system_category() || category == std::generic_category();
}

}  // namespace

const std::error_category& io_category() noexcept {
  // Must stay a single object, since std::error_category compares by address and kind() relies on
  // that comparison.
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoKind kind) noexcept {
  return {static_cast<int>(kind), io_category()};
}

std::string_view io_kind_name(IoKind kind) {
  const KindRow* row = find_row(static_cast<int>(kind));
  return row ? row->name : "Uncategorized";
}

IoKind IoError::kind() const {
  // Codes of this category hold the kind as their value, so no search is needed.
  if (code_.category() == io_category()) {
    const KindRow* row = find_row(code_.value());
    return row ? row->kind : IoKind::Uncategorized;
  }
  for (const KindRow& row : kKinds) {
    for (std::errc condition : row.conditions) {
      // The comparison goes through the code's own category, so other categories match too if they
      // map their values to generic conditions. Unused slots have to be skipped: a code with value
      // 0 would otherwise equal the empty slot in the first row and come out as NotFound.
      if (condition != std::errc{} && code_ == condition) return row.kind;
    }
  }
  return IoKind::Uncategorized;
}

std::string IoError::display() const {
  // A custom text replaces the code's message entirely; it is not appended to it.
  return texts_ ? texts_->text : code_.message();
}

std::string IoError::debug() const {
  const std::string_view kind_name = io_kind_name(kind());
  if (texts_) {
    // inner_debug is already in debug form and goes in as it is, while a bare text is quoted
    // first. Doubled braces print as single ones.
    return fmt::format(
        "Custom {{ kind: {}, error: {} }}", kind_name,
        texts_->inner_debug.empty() ? base::debug_quote(texts_->text) : texts_->inner_debug);
  }
  // A bare kind prints as, for example, Kind(TimedOut).
  if (code_.category() == io_category()) return fmt::format("Kind({})", kind_name);
  if (is_errno_category(code_.category())) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_.value(), kind_name,
                       base::debug_quote(code_.message()));
  }
  // A value from another category means little alone, so the category's name is printed with it.
  return fmt::format("Code {{ category: {}, value: {}, kind: {}, message: {} }}",
                     base::debug_quote(code_.category().name()), code_.value(), kind_name,
                     base::debug_quote(code_.message()));
}

}  // namespace tarnix::base
