#include "platform/path_rules.h"

#include <vector>

namespace platform {
namespace {

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool HasDrive(std::string_view p) {
  return p.size() >= 2 && IsLetter(p[0]) && p[1] == ':';
}

// "\\?\" and "\\.\": Windows takes what follows literally.
bool IsLiteralForm(std::string_view p) {
  return p.size() >= 4 && p[0] == '\\' && p[1] == '\\' &&
         (p[2] == '?' || p[2] == '.') && p[3] == '\\';
}

bool IsUncStart(std::string_view p, PathStyle s) {
  return p.size() >= 3 && IsSeparator(p[0], s) && IsSeparator(p[1], s) &&
         !IsSeparator(p[2], s);
}

// From i, past one element and the separator after it (if any).
size_t PastElement(std::string_view p, size_t i, PathStyle s) {
  while (i < p.size() && !IsSeparator(p[i], s)) ++i;
  if (i < p.size()) ++i;
  return i;
}

size_t WindowsRootLength(std::string_view p) {
  constexpr PathStyle s = PathStyle::kWindows;
  if (IsLiteralForm(p)) {
    std::string_view rest = p.substr(4);
    if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
        (rest[1] == 'N' || rest[1] == 'n') &&
        (rest[2] == 'C' || rest[2] == 'c') && rest[3] == '\\') {
      // "\\?\UNC\server\share\"
      return PastElement(p, PastElement(p, 8, s), s);
    }
    // "\\?\C:\", "\\?\Volume{...}\", "\\.\pipe\"
    return PastElement(p, 4, s);
  }
  if (IsUncStart(p, s)) {
    // "\\server\share\": the server, then the share.
    return PastElement(p, PastElement(p, 2, s), s);
  }
  if (HasDrive(p)) return p.size() > 2 && IsSeparator(p[2], s) ? 3 : 2;
  if (!p.empty() && IsSeparator(p[0], s)) return 1;
  return 0;
}

}  // namespace

size_t RootLength(std::string_view path, PathStyle style) {
  if (style == PathStyle::kWindows) return WindowsRootLength(path);
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

bool IsAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  if (IsLiteralForm(path) || IsUncStart(path, style)) return true;
  return HasDrive(path) && path.size() > 2 && IsSeparator(path[2], style);
}

size_t LastSeparator(std::string_view path, PathStyle style) {
  const size_t root = RootLength(path, style);
  for (size_t i = path.size(); i > root; --i) {
    if (IsSeparator(path[i - 1], style)) return i - 1;
  }
  return std::string_view::npos;
}

std::string_view FileNameOf(std::string_view path, PathStyle style) {
  const size_t sep = LastSeparator(path, style);
  const size_t start =
      sep == std::string_view::npos ? RootLength(path, style) : sep + 1;
  return path.substr(start);
}

std::string DirOf(std::string_view path, PathStyle style) {
  const size_t root = RootLength(path, style);
  const size_t sep = LastSeparator(path, style);
  if (sep == std::string_view::npos) {
    return root > 0 ? std::string(path.substr(0, root)) : ".";
  }
  size_t end = sep;
  while (end > root && IsSeparator(path[end - 1], style)) --end;
  if (end == root) return std::string(path.substr(0, root));
  return std::string(path.substr(0, end));
}

std::string JoinPath(std::string_view dir, std::string_view name,
                     PathStyle style) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  const bool bareDrive =
      style == PathStyle::kWindows && dir.size() == 2 && HasDrive(dir);
  if (!dir.empty() && !IsSeparator(dir.back(), style) && !bareDrive) {
    // The separator the folder already uses, so that a path keeps one style.
    char sep = PreferredSeparator(style);
    const size_t last =
        dir.find_last_of(style == PathStyle::kWindows ? "\\/" : "/");
    if (last != std::string_view::npos) sep = dir[last];
    out.push_back(sep);
  }
  out.append(name);
  return out;
}

std::string CleanPath(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  if (style == PathStyle::kWindows && IsLiteralForm(path)) {
    return std::string(path);
  }
  const size_t rootLength = RootLength(path, style);
  std::string root(path.substr(0, rootLength));
  const char sep = PreferredSeparator(style);
  for (char& c : root) {
    if (IsSeparator(c, style)) c = sep;
  }
  // ".." cannot climb above a root with a separator: "C:" alone names the
  // drive's current folder, whose parent "C:.." is.
  const bool rooted =
      !root.empty() &&
      (IsSeparator(root.back(), style) ||
       (style == PathStyle::kWindows && IsUncStart(path, style)));
  std::vector<std::string_view> parts;
  size_t i = rootLength;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j], style)) ++j;
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = std::move(root);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  if (parts.empty() && !rooted) out.push_back('.');
  return out;
}

std::string NameKey(std::string_view path, NameCase rule) {
  std::string key(path);
  if (rule == NameCase::kIgnoreCase) {
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return key;
}

bool SamePathText(std::string_view a, std::string_view b, PathStyle style) {
  const std::string ca = CleanPath(a, style);
  const std::string cb = CleanPath(b, style);
  if (style == PathStyle::kPosix) return ca == cb;
  if (ca.size() != cb.size()) return false;
  auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < ca.size(); ++i) {
    if (lower(ca[i]) != lower(cb[i])) return false;
  }
  return true;
}

}  // namespace platform
