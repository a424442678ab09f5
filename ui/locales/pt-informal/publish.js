i18n.add("pt-informal", null, {
  "filemenu.publish": "Publicar na &Web",
  "filemenu.interactive": "Tornar esta aplicação inte&rativa…",
  "filemenu.unpublish": "&Anular publicação",
  "published.heading": "As minhas aplicações publicadas",
  "published.none": "Ainda nada publicado",
  "published.empty": "As aplicações que publicares a partir do menu Partilhar aparecem aqui.",
  "published.browser": "Navegador",
  "published.in_app": "Na aplicação",
  "published.app_gone": "Esta aplicação já não está na tua biblioteca",
  "published.unpublish": "Anular publicação",
  "published.unpublished": "A página deixou de estar publicada.",
});
