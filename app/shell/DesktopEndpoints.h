#pragma once
// The deployment's fixed names: the application's identifier, the two web
// centres ("--staging" picks the second) and the cloud object storage, whose
// hosts are the subdomains of one domain.

inline constexpr const char* kDesktopBundleIdentifier = "com.quorvane.mobile";
inline constexpr const char* kDesktopProductionCenter = "https://center.quorvane.com";
inline constexpr const char* kDesktopStagingCenter = "https://staging.center.quorvane.com";
inline constexpr const char* kDesktopObjectStorageDomain = "objects.quorvane.com";
