/*
 * Enters a COM apartment and wraps the outcome in a ComApartment, which holds the HRESULT just
 * when CoInitializeEx succeeded.
 */
#include "platform/com_apartment.h"

#include <objbase.h>

namespace brinkmoor {

PlatformResult<ComApartment> enter_sta_apartment(std::string_view context) {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Includes S_FALSE, for a repeated entry, which needs its own CoUninitialize too.
  if (SUCCEEDED(hr)) return ComApartment(hr);
  if (hr == RPC_E_CHANGED_MODE) return ComApartment();
  return std::unexpected(PlatformError::invalid_hresult(context, hr));
}

}  // namespace brinkmoor
