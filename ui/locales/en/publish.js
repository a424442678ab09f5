i18n.add("en", null, {
});
