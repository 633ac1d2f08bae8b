// The run-time around the program: its arguments, the start-up of its units, the drawing switch,
// and the reports of errors that end it.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "platform/String.h"

namespace platform {

// Keeps the arguments and runs the units' start-up, the start-up copy among them. An error
// there ends the process with run-time error 217.
void InitializeUnits(int argc, char** argv);

// Runs the start-up steps of the units. An error there ends the process at once: the run-time's
// report routine is not in place yet, so only the line of run-time error 217 is written.
void RunUnitStartup(const std::function<void()>& startup);

// The argument at `index` as the process received it, decoded from UTF-8; 0 is the executable's
// path, not resolved.
String ParamStr(int index);

// Chooses GPU drawing for the windows made from now on. Set before the first window.
void SetGlobalUseGPUCanvas(bool use);

// Runs the program's own steps. An exception that escapes them is reported on standard error in
// two lines and the process exits with status 1; otherwise it exits with status 0.
[[noreturn]] void RunProgram(const std::function<void()>& steps);

// The two-line report of an exception that ends the program.
std::string UnhandledExceptionReport(const std::exception& error);

// "Runtime error 217 at " and the address as 16 upper-case hex digits.
std::string RuntimeErrorLine(int code, const void* address);

}  // namespace platform
