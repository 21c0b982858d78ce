// Source annotations: documentation only on this platform.
#pragma once

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
// The argument vanishes in preprocessing, so it may name a parameter declared later in the same
// list.
#define _In_reads_(n)
#define _In_reads_opt_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
// By SAL convention n is the buffer's capacity and m the part the call fills.
#define _Out_writes_bytes_to_(n, m)
#define _Out_writes_bytes_to_opt_(n, m)
#define _Inout_updates_bytes_(n)
#define _Inout_updates_bytes_opt_(n)
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Out_range_(a, b)
#define _In_range_(a, b)
#define _Success_(x)
#define _Must_inspect_result_
#define _Check_return_
#define _Ret_maybenull_
// Takes exactly two arguments; a comma within either must sit inside parentheses.
#define _When_(a, b)
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _Requires_lock_held_(x)
// Expands to nothing, so the annotated function must take the lock itself.
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _Function_class_(x)
#define _Use_decl_annotations_
#define _Field_size_(n)
#define _Field_size_bytes_(n)
// x is never evaluated, so a side effect in it would be lost.
#define _Analysis_assume_(x)
#define _Null_terminated_
#define _Printf_format_string_
