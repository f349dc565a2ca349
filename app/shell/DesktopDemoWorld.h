#pragma once
// Demo mode: the application run against a world on this machine instead of
// the real web centre, cloud and headset, so that a whole translated call can
// be made without hardware or an account. The world (quorvane-demo-world,
// which scripts/run --demo starts) writes a description, and `--demo FILE`
// reads it here:
//
//   {"center": "https://127.0.0.1:40847",      the web centre, whose host also carries the lanes
//    "certificate": "-----BEGIN CERTIFICATE-----...",   the world's own, trusted in demo mode only
//    "bluezBus": "unix:path=/tmp/dbus-...",     the bus carrying the stand-in org.bluez
//    "adapters": ["QVDEMO000001"]}              K7 adapters reported attached over USB
//
// Only a loopback centre is accepted: the extra certificate is never trusted
// for anything the world does not serve on this machine.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct DesktopDemoWorld {
  std::string center;
  std::string certificatePem;
  std::string bluezBus;
  std::vector<std::string> adapters;

  // Throws std::runtime_error with what is wrong.
  static DesktopDemoWorld parse(std::string_view text);
  static DesktopDemoWorld read(const std::filesystem::path& file);
};
