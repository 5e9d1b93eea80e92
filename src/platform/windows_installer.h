// Queries of the Windows Installer database: the products of an upgrade
// family and the context a product is installed in. msi.dll is loaded at
// run time from the system folder only (the setup program imports no DLL
// outside the system's KnownDLLs list).
//
// Linux has no Windows Installer: the stand-in knows no products.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrune::platform {

// Loads msi.dll and the calls below (once per process); the loader's error.
Error LoadWindowsInstaller();

// The product code at `index` of the products related to `upgrade_code`
// (MsiEnumRelatedProductsW with a 39-unit buffer), as Windows Installer
// returned it; none past the last (ERROR_NO_MORE_ITEMS, 259). Another result
// is an error of kind kOs whose code is that result: "Windows Installer
// error N".
Result<std::optional<std::string>> RelatedProductAt(std::string_view upgrade_code, uint32_t index);

// Whether the product is installed for all users (MsiGetProductInfoExW in
// the machine context). A product unknown there is false; another result is
// an error of kind kOs with that result as code.
Result<bool> ProductInstalledPerMachine(std::string_view product_code);

}  // namespace tavrune::platform
