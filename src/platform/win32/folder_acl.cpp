// Replaces a folder's access list with a protected one: full access for the
// local system account and the Administrators group, inherited by everything
// inside, nothing inherited from the parent.
#include "platform/folder_acl.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {

bool restrict_folder_to_system_and_admins(const std::string& folder_utf8) {
    auto path = win32::to_wide(folder_utf8);
    if (!path || path->empty()) return false;

    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &raw, nullptr))
        return false;
    win32::LocalPtr<void> descriptor(raw);

    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) return false;

    DWORD rc = SetNamedSecurityInfoW(path->data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, dacl, nullptr);
    return rc == ERROR_SUCCESS;
}

}  // namespace mirovex::platform
