i18n.add("en", null, {
  "apps.confirm_delete": "Delete “{title}”?",
  "apps.confirm_delete_note": "It is removed from your library. You can restore it later with /purge-deleted-apps.",
  "filemenu.gallery_shot": "New gallery screenshot",
  "filemenu.source": "Edit source…",
});
