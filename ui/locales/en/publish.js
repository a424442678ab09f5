i18n.add("en", null, {
  "filemenu.publish": "Publish to the &web",
  "filemenu.interactive": "Make this app inte&ractive…",
  "filemenu.unpublish": "&Unpublish",
});
