export const host = 2;
