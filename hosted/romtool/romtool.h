// The off-board ROM archive builder (zelk-romtool).
//
//   zelk-romtool -o OUT [-k KEY.pem | --unsigned] [-w WORKDIR] [-l LIST] ENTRY...
//
// ENTRY is TYPE:PATH[:OPTION]... with TYPE a number 0-10 or one of boot,
// bootapp, msp, csp, web, app, etc, dev, kernel, script, tar, and OPTIONs
//   gz                 store the file as one gzip stream
//   name=NAME          the entry's name (etc and dev entries take the file's own)
//   tag=TAG            four tag characters (web bundles: KQ37D<TAG>.rom)
//   dev=BM.Bm.CM.Cm    block and character device numbers (dev entries)
// A LIST file holds one ENTRY a line ('#' starts a comment). The archive is
// signed with KEY (default: the repository's development key).
#pragma once
#include <string>
#include <vector>

// Runs the builder: 0 when the archive was written, 1 on bad arguments, 2
// when it could not be built. Messages go to standard error.
int romtool_run(const std::vector<std::string>& args);
