#include "platform/processes/image_search.h"

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/files/paths.h"
#include "platform/loader/module.h"
#include "platform/system/environment.h"

namespace kvn::platform {

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool has_folder(std::wstring_view name) { return name.find_first_of(L"\\/:") != std::wstring_view::npos; }

bool has_extension(std::wstring_view name) {
  const auto slash = name.find_last_of(L"\\/:");
  const auto dot = name.rfind(L'.');
  return dot != std::wstring_view::npos && (slash == std::wstring_view::npos || dot > slash);
}

// The full path of an existing file (not a folder), or empty.
std::wstring existing_file(std::wstring_view path) {
  std::wstring full;
  if (path_mapper::current().full_path(path, full) != ERROR_SUCCESS) return {};
  mapped_path mapped;
  if (path_mapper::current().map(full, mapped) != ERROR_SUCCESS || !mapped.exists || mapped.is_directory) return {};
  return mapped.windows.empty() ? full : mapped.windows;
}

std::wstring join(const std::wstring& folder, std::wstring_view name) {
  if (folder.empty()) return {};
  std::wstring path = folder;
  if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += name;
  return path;
}

std::vector<std::wstring> search_folders() {
  std::vector<std::wstring> folders;
  wchar_t buffer[1024];
  DWORD length = GetModuleFileNameW(nullptr, buffer, 1024);
  if (length > 0 && length < 1024) {
    std::wstring program(buffer, length);
    auto slash = program.find_last_of(L'\\');
    if (slash != std::wstring::npos) folders.push_back(program.substr(0, slash));
  }
  folders.push_back(path_mapper::current().current_directory());
  const std::wstring windows = environment::current().get(L"SystemRoot").value_or(L"C:\\Windows");
  folders.push_back(windows + L"\\System32");
  folders.push_back(windows + L"\\System");
  folders.push_back(windows);
  if (auto path = environment::current().get(L"PATH")) {
    std::wstring_view rest = *path;
    while (!rest.empty()) {
      auto semicolon = rest.find(L';');
      std::wstring_view entry = rest.substr(0, semicolon);
      rest = semicolon == std::wstring_view::npos ? std::wstring_view() : rest.substr(semicolon + 1);
      // Only Windows folders: a drive letter and a colon, or a UNC form.
      if (entry.size() >= 2 && (entry[1] == L':' || entry[0] == L'\\')) folders.emplace_back(entry);
    }
  }
  return folders;
}

std::wstring find_candidate(std::wstring name) {
  if (name.empty()) return {};
  if (!has_extension(name)) name += L".exe";
  if (has_folder(name)) return existing_file(name);
  for (const auto& folder : search_folders()) {
    std::wstring found = existing_file(join(folder, name));
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace

DWORD find_image_for_command_line(std::wstring_view command_line, std::wstring& image) {
  std::size_t start = 0;
  while (start < command_line.size() && is_blank(command_line[start])) ++start;
  std::wstring_view text = command_line.substr(start);
  if (text.empty()) return ERROR_PATH_NOT_FOUND;
  if (text[0] == L'"') {
    auto close = text.find(L'"', 1);
    image = find_candidate(std::wstring(text.substr(1, close == std::wstring_view::npos ? text.npos : close - 1)));
    return image.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  }
  std::size_t end = 0;
  for (;;) {
    while (end < text.size() && !is_blank(text[end])) ++end;
    image = find_candidate(std::wstring(text.substr(0, end)));
    if (!image.empty()) return ERROR_SUCCESS;
    if (end >= text.size()) return ERROR_FILE_NOT_FOUND;
    while (end < text.size() && is_blank(text[end])) ++end;
    if (end >= text.size()) return ERROR_FILE_NOT_FOUND;
  }
}

DWORD find_image_for_application_name(std::wstring_view application_name, std::wstring& image) {
  if (application_name.empty()) return ERROR_PATH_NOT_FOUND;
  image = existing_file(application_name);
  if (!image.empty()) return ERROR_SUCCESS;
  // A folder named as the image is found, and can't be run.
  std::wstring full;
  mapped_path mapped;
  if (path_mapper::current().full_path(application_name, full) == ERROR_SUCCESS &&
      path_mapper::current().map(full, mapped) == ERROR_SUCCESS && mapped.exists && mapped.is_directory)
    return ERROR_ACCESS_DENIED;
  return ERROR_FILE_NOT_FOUND;
}

std::vector<std::wstring> split_command_line(std::wstring_view text) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size()) return args;
  // The program name: literal, up to the closing quote or the first blank.
  std::wstring first;
  if (text[i] == L'"') {
    ++i;
    while (i < text.size() && text[i] != L'"') first += text[i++];
    if (i < text.size()) ++i;
  } else {
    while (i < text.size() && !is_blank(text[i])) first += text[i++];
  }
  args.push_back(std::move(first));
  for (;;) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < text.size() && (quoted || !is_blank(text[i]))) {
      if (text[i] == L'\\') {
        std::size_t count = 0;
        while (i < text.size() && text[i] == L'\\') ++count, ++i;
        if (i < text.size() && text[i] == L'"') {
          arg.append(count / 2, L'\\');
          if (count % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(count, L'\\');
        }
      } else if (text[i] == L'"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == L'"') {
          arg += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += text[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace kvn::platform
