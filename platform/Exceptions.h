// The error classes of the platform. Each carries its message in the system's own words; the
// class name is part of the run-time's report of an exception that ends the program.
#pragma once

#include <exception>
#include <string>

#include "platform/String.h"

namespace platform {

class Exception : public std::exception {
 public:
  explicit Exception(String message);
  const String& Message() const { return message_; }
  virtual const char* ClassName() const { return "Exception"; }
  // The code address where the exception was made, for the run-time's report.
  const void* Address() const { return address_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  String message_;
  std::string what_;
  const void* address_;
};

#define PLATFORM_EXCEPTION(Name, Base)                       \
  class Name : public Base {                                 \
   public:                                                   \
    using Base::Base;                                        \
    const char* ClassName() const override { return #Name; } \
  }

PLATFORM_EXCEPTION(EArgumentException, Exception);
PLATFORM_EXCEPTION(EInOutArgumentException, EArgumentException);
PLATFORM_EXCEPTION(EInOutError, Exception);
PLATFORM_EXCEPTION(EStreamError, Exception);
PLATFORM_EXCEPTION(EFCreateError, EStreamError);
PLATFORM_EXCEPTION(EFOpenError, EStreamError);
PLATFORM_EXCEPTION(EWriteError, EStreamError);
PLATFORM_EXCEPTION(EEncodingError, Exception);
PLATFORM_EXCEPTION(ENetException, Exception);
PLATFORM_EXCEPTION(ENetURIException, ENetException);
PLATFORM_EXCEPTION(ENetHTTPException, ENetException);
PLATFORM_EXCEPTION(ENetHTTPClientException, ENetHTTPException);
PLATFORM_EXCEPTION(ENetHTTPRequestException, ENetHTTPException);
PLATFORM_EXCEPTION(EResNotFound, Exception);
PLATFORM_EXCEPTION(EComponentError, Exception);
// A download that the browser extension could not complete.
PLATFORM_EXCEPTION(EDownloadError, Exception);

#undef PLATFORM_EXCEPTION

// The system's text for an errno value ("No such file or directory"), as UTF-16.
String SystemErrorMessage(int error);

// The message of any exception: Message() of ours, what() of others decoded from UTF-8.
String MessageOf(const std::exception& e);

// The text a message box shows for an error: "." appended when the message is not empty and its
// last character's code is above that of ".".
String MessageForDisplay(const String& message);

}  // namespace platform
