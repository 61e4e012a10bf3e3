// Actions of the user's that end by an exception, most often memory that ran
// out: what the error report says of them, and the report itself for those
// that are no window command (keys, the mouse, drops, input methods, a
// screen reader's requests, timers). Nothing thrown may cross the event
// loop: each handler catches at its edge, and the application's notify is
// the last net (Application).
#pragma once

#include <QApplication>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// Inside a catch block: what the report says of the exception being handled.
// Memory that ran out is core::messages::NotEnoughMemory(action), as "Not
// enough memory to paste 600 MB"; another error says its own message.
std::string FailureMessage(std::string_view action);

// Where ReportFailure reports: the window's error report. Empty: to stderr.
void SetFailureReport(std::function<void(const std::string&)> report);

// Inside a catch block: reports the exception being handled, as
// FailureMessage(action) says it, once the event that failed has ended
// (queued: no dialog opens inside a drop or a screen reader's request).
// While one report waits or shows, another is dropped: a failure that comes
// back with every paint asks once. Throws nothing.
void ReportFailure(std::string_view action) noexcept;

// Runs f; whatever it throws is reported (ReportFailure), and false returned.
template <typename F>
bool Guarded(std::string_view action, F&& f) noexcept {
    try {
        std::forward<F>(f)();
        return true;
    } catch (...) {
        ReportFailure(action);
        return false;
    }
}

// The program's application: an exception that a handler let out is caught
// here, before it crosses the event loop, reported, and the event counts as
// not handled; the program goes on.
class Application : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};

// What an action nobody named was: "Not enough memory to complete the action".
inline constexpr std::string_view kSomeAction = "complete the action";
