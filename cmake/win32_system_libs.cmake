# Windows import libraries the platform code may call into. The linker takes
# only the members that are used, so listing one costs nothing.
set(MIROVEX_WIN32_SYSTEM_LIBS
    advapi32 crypt32 shell32 user32 gdi32 ole32 oleaut32 uuid shlwapi userenv wtsapi32
    ws2_32 bcrypt secur32 d3d11 dxgi dwmapi imm32 winmm version comctl32 comdlg32)
# The platform code is compiled for Windows 10 with the wide-character API.
set(MIROVEX_WIN32_DEFINITIONS UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
