// Access lists: a folder's list replaced with a protected one (full access
// for the local system account and the Administrators group, inherited by
// everything inside, nothing inherited from the parent), and a file's or
// folder's owner and list read to see who else may change or move it.
#include "platform/folder_acl.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <string_view>

#include "platform/win32/access_list.h"
#include "platform/win32/win32_util.h"

namespace mirovex::platform {
namespace {

constexpr const wchar_t* kTrustedInstallerSid = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool is_trusted(PSID sid) {
    // CREATOR OWNER only serves as a template for inherited entries: on the
    // object itself it matches nobody's token.
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(sid, WinCreatorOwnerSid))
        return true;
    PSID raw = nullptr;
    if (!ConvertStringSidToSidW(kTrustedInstallerSid, &raw)) return false;
    win32::LocalPtr<void> installer(raw);
    return EqualSid(sid, installer.get()) != FALSE;
}

// "DOMAIN\name" as the system resolves it (well-known accounts included),
// the SID's text when it cannot be resolved.
std::string account_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        std::wstring full = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        if (auto utf8 = win32::to_utf8(full, false)) return *utf8;
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    win32::LocalPtr<wchar_t> owned(text);
    return win32::to_utf8(text, false).value_or("an unknown account");
}

}  // namespace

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

namespace {

// The owner and the access list of `path`, read together so that both
// describe the same moment.
struct Security {
    win32::LocalPtr<void> descriptor;
    PSID owner = nullptr;
    PACL dacl = nullptr;
};

Security read_security(const std::wstring& path) {
    Security security;
    PSECURITY_DESCRIPTOR raw = nullptr;
    DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &security.owner,
                                     nullptr, &security.dacl, nullptr, &raw);
    if (rc != ERROR_SUCCESS) throw win32::os_error(rc);
    security.descriptor.reset(raw);
    return security;
}

// The accounts that may use one of `rights` on `path`. Windows gives the
// authenticated users Modify, which includes DELETE, on the root of a volume
// it formats; a root cannot be deleted or renamed, so there DELETE grants
// nothing.
OtherAccounts accounts_with(const std::string& path_utf8, ACCESS_MASK rights) {
    auto path = win32::to_wide(path_utf8);
    if (!path || path->empty()) throw win32::os_error(ERROR_INVALID_NAME);
    Security security = read_security(*path);
    if (win32::is_volume_root(*path)) rights &= ~static_cast<ACCESS_MASK>(DELETE);
    return win32::accounts_granted(security.owner, security.dacl, rights);
}

}  // namespace

OtherAccounts accounts_that_may_change(const std::string& path_utf8) {
    return accounts_with(path_utf8, win32::kChangeRights);
}

OtherAccounts accounts_that_may_move(const std::string& folder_utf8) {
    return accounts_with(folder_utf8, win32::kMoveRights);
}

namespace win32 {

OtherAccounts accounts_granted(PSID owner, const ACL* dacl, ACCESS_MASK rights) {
    OtherAccounts accounts;
    auto add = [&names = accounts.names](PSID sid) {
        std::string name = account_name(sid);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    };
    // The owner may rewrite the list, whatever it grants.
    if (owner && !is_trusted(owner)) {
        add(owner);
        accounts.owner_first = true;
    }
    if (!dacl) {
        DWORD size = SECURITY_MAX_SID_SIZE;
        alignas(SID) unsigned char everyone[SECURITY_MAX_SID_SIZE];
        if (CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size)) add(everyone);
        else accounts.names.push_back("Everyone");
        return accounts;
    }
    auto* list = const_cast<ACL*>(dacl);  // the calls below only read it
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(list, &info, sizeof info, AclSizeInformation)) throw os_error(GetLastError());
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(list, i, &ace)) throw os_error(GetLastError());
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Entries only passed on to children grant nothing here; denials
        // are not weighed against grants, so a grant alone counts.
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
        // Both types share the layout: header, mask, then the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (!(allowed->Mask & rights)) continue;
        PSID sid = &allowed->SidStart;
        // OWNER RIGHTS stands for the owner, judged above.
        if (!is_trusted(sid) && !IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) add(sid);
    }
    return accounts;
}

bool is_volume_root(const std::wstring& path) {
    std::wstring_view drive = path;
    if (drive.starts_with(L"\\\\?\\")) drive.remove_prefix(4);
    if (drive.size() != 3 || drive[1] != L':' || (drive[2] != L'\\' && drive[2] != L'/')) return false;
    const wchar_t letter = static_cast<wchar_t>(std::towupper(drive[0]));
    if (letter < L'A' || letter > L'Z') return false;
    const std::wstring root{letter, L':', L'\\'};
    // The volume holding the drive's root is mounted there: a drive that
    // stands for a folder may report the volume the folder is on instead.
    wchar_t mounted[MAX_PATH];
    if (!GetVolumePathNameW(root.c_str(), mounted, MAX_PATH) || _wcsicmp(mounted, root.c_str()) != 0) return false;
    // The volume manager knows the drive as a volume's, which it does not
    // for a drive that stands for a folder or a share.
    wchar_t volume[MAX_PATH];
    return GetVolumeNameForVolumeMountPointW(root.c_str(), volume, MAX_PATH) != FALSE;
}

}  // namespace win32

}  // namespace mirovex::platform
