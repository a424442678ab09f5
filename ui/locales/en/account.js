i18n.add("en", null, {
  "view.my_account": "&My account…",
});
