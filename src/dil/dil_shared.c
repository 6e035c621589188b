/* The shared library is the core's objects linked whole; this unit only
 * gives the target a source of its own. */
typedef int quillbeam_dil_shared_unit;
