// A network namespace made for one test with `ip netns add` and deleted, with
// every interface in it, when the object goes (also when the test fails).
// Code that must make its sockets inside runs on a thread that entered it.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace tarnix::test {

class NetNamespace {
 public:
  // A namespace named "tnx-<tag>-<pid>" with its loopback up; null, with the
  // reason in `why`, when namespaces cannot be made here.
  static std::unique_ptr<NetNamespace> create(const std::string& tag, std::string* why);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs a shell command line inside the namespace and returns its output;
  // throws std::runtime_error when it fails.
  std::string exec(const std::string& command) const;

  // Runs f() on a new thread that has entered the namespace, and returns its
  // result (an exception is rethrown here). Sockets made there belong to the
  // namespace for good.
  template <class F>
  auto run(F f) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::thread worker([&] {
      try {
        enter();
        if constexpr (std::is_void_v<R>) {
          f();
          result = true;
        } else {
          result.emplace(f());
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  // Moves the calling thread into the namespace.
  void enter() const;

  std::string name_;
};

}  // namespace tarnix::test
