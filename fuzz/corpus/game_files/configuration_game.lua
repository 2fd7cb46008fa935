Setting =
{
	{
		setting = "fullscreen",
		value = 1,
	},
	{
		setting = "gridkeys",
		value = 0,
	},
	{
		setting = "sound",
		value = 5,
	},
}
