// The user-message header as the board reads it back from a stored ".usr"
// file: the change of a message's information (the stored header, then
// the elements of the command over it, written back), and the mail
// composer's reading of the header for an attachment (its preamble path).
//
// Input: a byte giving how many bytes of the header the file keeps (255:
// all 132 and the voice after them), the stored file's bytes (header, then
// voice), and after the first 132 bytes of them the command's elements.
#include <vector>

#include "core/board.h"
#include "fuzz/support/fuzz_board.h"
#include "voicemail/email_queue.h"
#include "voicemail/mail_compose.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_handlers.h"

namespace {
constexpr int kNum = 5;  // message number
constexpr size_t kHeader = sizeof(UsrFileInfo);
char g_path[64];
}  // namespace

void fuzz_target_init(void) {
    g_oboard_type = 1;
    init_vm_q();
    vs_message_path(g_path, VS_MSG_PARTITIONS[0], kNum);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    size_t keep = in.u8();
    size_t avail = in.n;
    size_t head = avail < kHeader ? avail : kHeader;
    std::vector<uint8_t> file(in.p, in.p + head);
    const uint8_t* elems = in.p + head;
    size_t elen = avail - head;
    if (elen > 1000) elen = 1000;
    if (keep == 255)
        file.insert(file.end(), elems, elems + elen);  // voice after the header
    else if (keep < file.size())
        file.resize(keep);
    fuzz_write_file(g_path, file.data(), file.size());

    // Channel command 172: type 0, number, then the elements.
    std::vector<uint8_t> cmd = {172, 0, 0, 0, 0, kNum};
    cmd.insert(cmd.end(), elems, elems + elen);
    uint16_t blen = static_cast<uint16_t>(cmd.size() - 3);
    cmd[1] = static_cast<uint8_t>(blen >> 8);
    cmd[2] = static_cast<uint8_t>(blen);
    qorm_change_msg_info(0, cmd.data());

    VmQueueMsg& m = vm_q.msg[0];
    m.minfo.attach = 1;
    m.minfo.msg_no = kNum;
    smtp_CheckFileData(0);
    smtp_CloseFile(0);
    return 0;
}
