// The package header's fields in the order they are stored; the manifest
// keys, the list output and the JSON keys all use these names.
#include "zovpack.h"

const FieldInfo kFields[] = {
    {"spare_text_1", KIND_TEXT, 257},
    {"progman_group", KIND_TEXT, 64},
    {"progman_item_title", KIND_TEXT, 128},
    {"spare_text_2", KIND_TEXT, 128},
    {"progman_item_program", KIND_TEXT, 64},
    {"frame_title", KIND_TEXT, 64},
    {"client_version", KIND_TEXT, 32},
    {"welcome_text", KIND_TEXT, 512},
    {"not_found_text", KIND_TEXT, 256},
    {"next_disk_program", KIND_TEXT, 32},
    {"next_disk_label", KIND_TEXT, 32},
    {"required_next_disk_program", KIND_TEXT, 32},
    {"later_disk_tag", KIND_TEXT, 32},
    {"later_disk_tag_2", KIND_TEXT, 32},
    {"spare_text_3", KIND_TEXT, 64},
    {"spare_text_4", KIND_TEXT, 64},
    {"fallback_program", KIND_TEXT, 64},
    {"raw_member_name", KIND_TEXT, 32},
    {"client_check_byte", KIND_TEXT, 6},
    {"client_check_value", KIND_TEXT, 6},
    {"spare_yes_1", KIND_TEXT, 6},
    {"spare_yes_2", KIND_TEXT, 6},
    {"skip_modem", KIND_U16, 0},
    {"quiet_finish", KIND_U16, 0},
    {"system_check", KIND_U16, 0},
    {"launch_client", KIND_U16, 0},
    {"in_place_update", KIND_U16, 0},
    {"defer_system_files", KIND_U16, 0},
    {"relaunch_from_temp", KIND_U16, 0},
    {"choose_addons", KIND_U16, 0},
    {"write_version_inf", KIND_U16, 0},
    {"new_db_version", KIND_U16, 0},
    {"spare_numbers", KIND_NUMBERS, 0},
    {"spare_pairs_1", KIND_LIST, 2},
    {"carry_over_files", KIND_LIST, 2},
    {"dest_subdirs", KIND_LIST, 1},
    {"windows_dir_deletes", KIND_LIST, 1},
    {"client_dir_deletes", KIND_LIST, 1},
    {"merge_list_a", KIND_LIST, 1},
    {"merge_list_b", KIND_LIST, 1},
    {"accepted_builds", KIND_WORDS, 0},
    {"version_delete_keys", KIND_WORDS, 0},
    {"version_delete_files", KIND_LIST, 1},
    {"spare_words_1", KIND_WORDS, 0},
    {"spare_words_2", KIND_WORDS, 0},
    {"msie_installers", KIND_LIST, 1},
    {"spare_pairs_2", KIND_LIST, 2},
    {"spare_pairs_3", KIND_LIST, 2},
    {"setup_apps", KIND_LIST, 2},
    {"addon_apps", KIND_LIST, 3},
    {"spare_list", KIND_LIST, 1},
    {"extra_space_kb", KIND_U16, 0},
    {"required_msie_build", KIND_U16, 0},
    {"spare_records", KIND_RECORDS, 0},
};
const int kFieldCount = (int)(sizeof kFields / sizeof kFields[0]);

const FieldInfo *FindField(const std::string &name)
{
    for (int i = 0; i < kFieldCount; i++)
        if (name == kFields[i].name)
            return &kFields[i];
    return nullptr;
}
