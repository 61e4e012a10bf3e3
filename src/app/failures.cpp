/*
 * Turns the exception being handled into a message and queues it on the application object, so the
 * installed report runs in a later turn of the event loop. g_reportWaits is set before queuing and
 * cleared when the report returns or throws; failures in between are dropped.
 */
#include "app/failures.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>
#include <exception>
#include <new>

#include "core/messages.h"

namespace {

std::function<void(const std::string&)> g_report;
bool g_reportWaits = false;  // one report at a time

}  // namespace

std::string FailureMessage(std::string_view action) {
    try {
        // Rethrows the current exception to sort it by type; called with none being handled, this
        // would end the program through std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        return core::messages::NotEnoughMemory(action);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

void SetFailureReport(std::function<void(const std::string&)> report) { g_report = std::move(report); }

void ReportFailure(std::string_view action) noexcept {
    if (g_reportWaits) return;
    try {
        std::string message = FailureMessage(action);
        if (!g_report || !QCoreApplication::instance()) {
            std::fprintf(stderr, "%s\n", message.c_str());
            return;
        }
        g_reportWaits = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [message = std::move(message)] {
                // A destructor clears the flag, so a report that throws does not silence later
                // ones.
                struct Done {
                    ~Done() { g_reportWaits = false; }
                } done;
                try {
                    if (g_report) g_report(message);
                } catch (...) {
                    std::fprintf(stderr, "%s\n", message.c_str());
                }
            },
            Qt::QueuedConnection);
    } catch (...) {
        // Not even the memory for the message: the words without it.
        g_reportWaits = false;
        std::fputs("Not enough memory\n", stderr);
    }
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Must stay inside the catch block, since FailureMessage rethrows what is being handled
        // here.
        ReportFailure(kSomeAction);
        return false;
    }
}
