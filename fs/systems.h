// The file systems the tools know, each in a file of its own; fs/filesystem.h reaches them through
// `kinds`.
#ifndef D88_FS_SYSTEMS_H
#define D88_FS_SYSTEMS_H

#include <memory>

#include "fs/filesystem.h"

namespace d88fs {

std::unique_ptr<FileSystem> openN88(const Disk& disk);
std::unique_ptr<FileSystem> openHuBasic(const Disk& disk);
std::unique_ptr<FileSystem> openFBasic(const Disk& disk);
std::unique_ptr<FileSystem> openFat12(const Disk& disk);
std::unique_ptr<FileSystem> openCpmX1(const Disk& disk);
std::unique_ptr<FileSystem> openCpmPc88(const Disk& disk);

bool formatN88(Disk& blank, const Shape& shape, const std::string& label, std::string& problem);
bool formatHuBasic(Disk& blank, const Shape& shape, const std::string& label, std::string& problem);
bool formatFBasic(Disk& blank, const Shape& shape, const std::string& label, std::string& problem);
bool formatFat12(Disk& blank, const Shape& shape, const std::string& label, std::string& problem);
bool formatCpmX1(Disk& blank, const Shape& shape, const std::string& label, std::string& problem);
bool formatCpmPc88(Disk& blank, const Shape& shape, const std::string& label, std::string& problem);

} // namespace d88fs

#endif
