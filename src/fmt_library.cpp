// The fmt library's compiled part, built into the executable in place of
// libfmt.so: that shared library names the shared C++ runtime, which the
// executable links statically to spare the dynamic loader its symbol
// look-ups at every start. The non-template functions come with
// format-inl.h (all but the file classes of fmt/os.h, which nothing here
// uses); the templates are instantiated here for every type the
// shared library exports them for (its dynamic symbol table lists them), so
// whatever the packages call from it is defined here and libfmt.so, still
// named by the packages, is dropped from the link by --as-needed. A call
// into fmt that is not covered would bring libfmt.so and libstdc++.so back,
// which cmd_test's check of the executable's libraries reports.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;

template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> char;
template auto decimal_point_impl(locale_ref) -> wchar_t;

template void buffer<char>::append(const char*, const char*);
template void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

template void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

}  // namespace detail
FMT_END_NAMESPACE
