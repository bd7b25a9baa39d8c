#pragma once
// The desktop portal (org.freedesktop.portal.Desktop on the session bus) as this program uses it.
//
// A program that is not run from a sandbox first tells the portal which application it is
// (org.freedesktop.host.portal.Registry.Register, with the base name of its desktop entry);
// newer portals refuse some sessions without it, and it must come before any other portal call on
// the connection. portal_bus() does that once per process on the shared session connection, which
// every portal call here then uses.

#include <gio/gio.h>

#include <string>

namespace vorn::platform::portal {

// The application id the portal knows this program by: its desktop entry is tavrin.desktop.
inline constexpr const char* APP_ID = "tavrin";

inline constexpr const char* BUS_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";

// The session bus, registered with the portal's host registry (an older portal without the
// registry is fine). Null without a session bus. Not owned by the caller.
GDBusConnection* bus();

// Whether the portal runs (or can be started) and offers `interface` (its "version" property).
bool offers(const char* interface);

// A fresh token for a request or session handle, and the object path the portal gives the request
// made with it ("/org/freedesktop/portal/desktop/request/SENDER/TOKEN").
std::string new_token();
std::string request_path(const std::string& token);
std::string session_path(const std::string& token);

}  // namespace vorn::platform::portal
