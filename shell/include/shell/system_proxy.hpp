// The desktop's system proxy: in system mode the service's local inbound on
// 127.0.0.1:1086 takes both SOCKS and HTTP proxy requests, and the desktop's
// proxy settings point at it; otherwise they are put back to direct.
//
// On Linux these are GNOME's settings (org.gnome.system.proxy through
// `gsettings`), which the GNOME desktop, GLib programs and most browsers
// follow. Both calls block the calling thread for at most a few seconds.
#pragma once

namespace tarnix::shell {

// Points the desktop at 127.0.0.1:1086 for HTTP, HTTPS and SOCKS, with
// localhost, the loopback network and the private IPv4 networks bypassed.
// Replaces any automatic configuration. True only when the settings were
// written and read back as written; a desktop without these settings (no
// settings program, no GNOME schema, no session bus) gives false.
bool set_system_proxy();

// Puts the desktop's proxy mode back to direct. Only the mode changes: the
// proxy hosts and the bypass list stay stored without effect. True only when
// the mode reads back as direct.
bool clear_system_proxy();

}  // namespace tarnix::shell
