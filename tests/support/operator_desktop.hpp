// A private desktop for the operator's tests and benchmark: Xvfb on a free
// display, openbox, a session bus and the accessibility bus, each started and
// stopped by its pid; the GTK and Qt fixture windows on it; and the operator
// program and the oracles run against it.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tarn_test {

struct Ran {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::chrono::milliseconds took{0};
};

class OperatorDesktop {
 public:
  // Starts everything; throws with the reason when a part cannot start.
  OperatorDesktop();
  ~OperatorDesktop();
  OperatorDesktop(const OperatorDesktop&) = delete;
  OperatorDesktop& operator=(const OperatorDesktop&) = delete;

  // The environment the desktop's programs see (DISPLAY, the session bus).
  const std::map<std::string, std::string>& env() const { return env_; }
  // Runs argv on the desktop with `extra` set in its environment.
  Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {}) const;
  // Runs a shell command on the desktop; its standard output.
  std::string shell(const std::string& cmd) const;
  // TarnOperator with one argument.
  Ran operate(const std::string& argument, const std::map<std::string, std::string>& extra = {}) const;

  // Starts the fixture window (tests/fixtures/operator/fixture_app.py) and
  // waits until the operator observes it; stops any earlier one.
  void start_fixture(const std::string& mode, int width, int height,
                     const std::map<std::string, std::string>& extra = {}, bool wait_accessible = true);
  // The same for a login form: tests/fixtures/operator/login_form.py (GTK 3)
  // or another script of that folder (qt_form.py: Qt 5).
  void start_form(const std::string& mode, int width, int height,
                  const std::string& script = "login_form.py");
  void stop_fixture();
  // Waits for the fixture to print `line`; false when it did not in time.
  bool await_fixture_line(const std::string& line) const;
  // A second application beside the fixture: the same program under the
  // class "tarn-other", kept until the desktop stops.
  void start_other(const std::string& mode, int width, int height,
                   const std::map<std::string, std::string>& extra = {});
  // Waits until the user has been idle for more than a second, so a guarded
  // action is not refused because of the test's own input.
  void await_idle() const;

 private:
  int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
            int out_fd = -1, int keep_fd = -1) const;
  void stop(int& pid);

  int launch(const std::string& script, const std::string& mode, int width, int height,
             const std::map<std::string, std::string>& extra, int& out) const;
  void await_observable(const std::string& app) const;

  std::map<std::string, std::string> env_;
  int xvfb_ = -1, bus_ = -1, wm_ = -1, a11y_ = -1, fixture_ = -1, other_ = -1;
  int fixture_out_ = -1, other_out_ = -1;
};

std::string operator_binary();

}  // namespace tarn_test
