/*
 * Handles program start and end. InitializeUnits keeps argv for ParamStr and runs the startup
 * copy, and RunProgram runs the application's steps and then frees Application. An exception
 * escaping either one is written to stderr, and the process ends at once through _Exit with code
 * 217 or 1.
 */
#include "platform/System.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/StartupCopy.h"

namespace platform {

namespace {

std::vector<std::string> arguments;

std::string Hex16(const void* address) {
  // Sixteen digits plus the terminator; for example, address 0x1F prints as 000000000000001F.
  char text[17];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

std::string ClassNameOf(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Exception*>(&error)) return own->ClassName();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter; if demangling fails,
  // the raw typeid name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : typeid(error).name();
}

std::string ModuleOf(const void* address) {
  Dl_info info{};
  // Exceptions of other types carry no address, so they report "<unknown>"; only the file name of
  // the module is kept.
  if (!address || !dladdr(address, &info) || !info.dli_fname) return "<unknown>";
  const std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string RuntimeErrorLine(int code, const void* address) {
  return "Runtime error " + std::to_string(code) + " at " + Hex16(address);
}

std::string UnhandledExceptionReport(const std::exception& error) {
  const auto* own = dynamic_cast<const Exception*>(&error);
  const void* address = own ? own->Address() : nullptr;
  std::string message = ToUtf8(MessageOf(error));
  // Adds a full stop unless one is already there; an empty message stays empty.
  if (!message.empty() && message.back() != '.') message += '.';
  return "Exception " + ClassNameOf(error) + " in module " + ModuleOf(address) + " at " +
         Hex16(address) + ".\n" + message + "\n";
}

void RunUnitStartup(const std::function<void()>& startup) {
  try {
    startup();
  } catch (const std::exception& error) {
    const auto* own = dynamic_cast<const Exception*>(&error);
    const std::string line = RuntimeErrorLine(217, own ? own->Address() : nullptr) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors.
    std::_Exit(217);
  }
}

void InitializeUnits(int argc, char** argv) {
  // Must run before ParamStr, which otherwise sees no arguments.
  arguments.assign(argv, argv + argc);
  RunUnitStartup([] {
    // The bundle's real place, wherever the program was started from.
    char exe[4096];
    // readlink neither terminates nor reports truncation; n is the byte count. On failure argv[0]
    // is used, and with no arguments at all, at() throws, which ends as runtime error 217.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    RunStartupCopy(n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : arguments.at(0));
  });
}

String ParamStr(int index) {
  // An index out of range gives an empty String instead of throwing.
  if (index < 0 || static_cast<std::size_t>(index) >= arguments.size()) return {};
  return FromUtf8(arguments[static_cast<std::size_t>(index)]);
}

void RunProgram(const std::function<void()>& steps) {
  try {
    steps();
    // The event loop returned: the application's clean-up destroys what it owns.
    delete Application;
    Application = nullptr;
  } catch (const std::exception& error) {
    std::fputs(UnhandledExceptionReport(error).c_str(), stderr);
    std::fflush(stderr);
    // Exit code 1 marks an unhandled exception.
    std::_Exit(1);
  }
  // Downloads may still run on their own threads: ending without the static destructors keeps
  // them from meeting a queue that is already gone.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace platform
