// Writes EFS images (version 3, with the extension block) from a list of objects or a local directory
// tree. The same tree always gives the same bytes: the creation time is fixed unless the caller gives
// one, and directories are walked in byte order of their names, each directory before its contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efs/efs_image.h"

struct SEfs2Object {
  uint32_t dwType = EFS2_OBJ_FILE;  // EFS2_OBJ_FILE or EFS2_OBJ_DIR
  std::string strPath;              // EFS path, e.g. "/QXAPP/Pxo/app.mod"
  std::vector<uint8_t> data;        // file content
};

struct SEfs2WriterOptions {
  uint32_t dwKind = EFS2_KIND_MODULE;
  std::string strName = "EFS2 image";
  uint16_t awTime[8] = {2026, 1, 4, 1, 0, 0, 0, 0};
};

// The image bytes; false with a reason when an object cannot be stored (a path of 260 bytes or more,
// an empty path, a file over 4 GiB).
[[nodiscard]] bool BuildEfs2Image(const std::vector<SEfs2Object>& objects, const SEfs2WriterOptions& options,
                                  std::vector<uint8_t>& out, std::string& error);

// Objects for the tree below the local directory strDir, each placed under strEfsRoot (which begins and
// ends with "/"). Symbolic links and special files are refused.
[[nodiscard]] bool CollectEfs2Tree(const std::string& strDir, const std::string& strEfsRoot,
                                   std::vector<SEfs2Object>& out, std::string& error);

// The small module tree the demo firmware carries under "/QXAPP/Pxo/".
std::vector<uint8_t> DemoModuleImage();
