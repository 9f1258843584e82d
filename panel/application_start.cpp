// SPDX-License-Identifier: MIT
#include "application_start.h"

#include "display_failure.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lanterix {

namespace {

struct HeldMessage
{
    QtMsgType type;
    std::optional<std::string> file;
    int line;
    std::optional<std::string> function;
    std::optional<std::string> category;
    QString text;
};

std::mutex heldMutex;
std::vector<HeldMessage> held;

// Qt leaves out the file and function in release builds: a null stays a null.
std::optional<std::string> copy(const char* text)
{
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

const char* pointer(const std::optional<std::string>& text)
{
    return text ? text->c_str() : nullptr;
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fputs(displayFailureLine(currentDisplayEnvironment()).c_str(), stderr);
        // Nothing is open yet, and Qt is half made: nothing may run on the way out.
        std::_Exit(1);
    }
    std::lock_guard lock(heldMutex);
    held.push_back({type, copy(context.file), context.line, copy(context.function),
                    copy(context.category), text});
}

} // namespace

std::unique_ptr<QApplication> startApplication(int& argc, char** argv)
{
    const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    std::lock_guard lock(heldMutex);
    for (const HeldMessage& message : held) {
        const QMessageLogContext context(pointer(message.file), message.line,
                                         pointer(message.function), pointer(message.category));
        previous(message.type, context, message.text);
    }
    held.clear();
    return application;
}

} // namespace lanterix
