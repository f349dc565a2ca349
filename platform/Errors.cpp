/*
 * Maps each URLError code to the fixed Chinese text that what() returns, as string literals, so
 * the pointer outlives the error object.
 */
#include "platform/Errors.h"

namespace platform {

const char* URLError::description(Code code) noexcept {
  switch (code) {
    case Code::cancelled: return "请求已取消";
    case Code::badURL: return "请求地址或参数无效";
    case Code::timedOut: return "请求超时";
    case Code::unsupportedURL: return "不支持的请求地址";
    case Code::cannotFindHost: return "找不到服务器";
    case Code::cannotConnectToHost: return "无法连接服务器";
    case Code::networkConnectionLost: return "网络连接已中断";
    case Code::badServerResponse: return "服务器响应无效";
    case Code::userAuthenticationRequired: return "需要登录";
    case Code::cannotDecodeRawData: return "无法解析数据";
    case Code::cannotDecodeContentData: return "无法解析内容";
    case Code::notConnectedToInternet: return "未连接网络";
    case Code::secureConnectionFailed: return "安全连接失败";
    case Code::dataLengthExceedsMaximum: return "数据超过长度上限";
  }
  // Reached only by a value cast to Code that no enumerator names. Without a default case,
  // compilers can warn about a new code that lacks a text.
  return "网络请求失败";
}

}  // namespace platform
